#pragma once
// The middle phases of one output's write: open the bulk writer, pull, check and write batches one
// at a time, finish the bulk load; timed per phase and turned into the write report.
#include <expected>

#include <asio/awaitable.hpp>

#include "sql_server/execution/batch_stream.hpp"
#include "sql_server/execution/write/bulk_writer.hpp"

namespace quorvel::sql_server {

// What the sink needs to know of the connection after a failed loop (for cleanup).
struct WriteLoopState {
  bool bulk_load_open = false;  // INSERT BULK accepted and the load neither finished nor dropped cleanly
};

asio::awaitable<std::expected<MssqlWriteReport, CoreError>> write_batches(const MssqlWriterSettings& settings,
                                                                         tds_client::client::TdsClient& client,
                                                                         RecordBatchStream& stream,
                                                                         const SqlTargetPlan& plan,
                                                                         const PreparedTarget& prepared,
                                                                         WriteLoopState& state);

CoreError batch_schema_validation_failure(const SqlTargetPlan& plan, const arrow_mssql::MssqlWriteError& error,
                                          MssqlWriteProgress progress);

}  // namespace quorvel::sql_server
