#pragma once
// The middle phases of one output's write: open the bulk writer, pull, check and write batches one
// at a time, finish the bulk load; timed per phase and turned into the write report.
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sql_server/execution/batch_stream.hpp"
#include "support/cancellation.hpp"
#include "sql_server/execution/write/bulk_writer.hpp"

namespace quorvel::sql_server {

inline constexpr std::string_view kWriteCancelled = "the write was cancelled";

// What the sink needs to know after a failed loop (for cleanup).
struct WriteLoopState {
  bool bulk_end_sent = false;  // the load's last packet went out (or may have): its rows may be committed
};

// With a cancellation token, a cancel ends the wait for the next batch at once (the stream is
// cancelled) and fails the write at the phase it is in, with kWriteCancelled as its message and what
// the cancel made fail (the stream, the connection's I/O) as its cause.
asio::awaitable<std::expected<MssqlWriteReport, CoreError>> write_batches(
    const MssqlWriterSettings& settings, tds_client::client::TdsClient& client, RecordBatchStream& stream,
    const SqlTargetPlan& plan, const PreparedTarget& prepared, WriteLoopState& state,
    const std::optional<support::CancellationToken>& cancellation = std::nullopt);

CoreError batch_schema_validation_failure(const SqlTargetPlan& plan, const arrow_mssql::MssqlWriteError& error,
                                          MssqlWriteProgress progress);

}  // namespace quorvel::sql_server
