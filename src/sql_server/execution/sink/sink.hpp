#pragma once
// The output sink: one record-batch stream into one SQL Server target. Connect, prepare the target
// for its load mode, count before an append, write, validate, swap for replace; cleanup after a
// failure from the count on. Returns the write report or a failure carrying it as far as it got.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <arrow/type.h>
#include <asio/awaitable.hpp>

#include "sql_server/execution/batch_stream.hpp"
#include "sql_server/execution/lifecycle/validation.hpp"
#include "sql_server/execution/write/writer_settings.hpp"
#include "support/cancellation.hpp"

namespace quorvel::sql_server {

struct SinkOutputPlan {
  SqlTargetPlan plan;
  std::string connection_string;  // never shown
};

std::expected<SinkOutputPlan, CoreError> plan_sink_output(const arrow::Schema& table_schema,
                                                         report::ResolvedOutputTarget target,
                                                         const arrow_mssql::SchemaPolicyOptions& options);

// `cancellation`: the write's one cancel entry. Cancelling it (from any thread) ends the write soon:
// every wait of the write phases (the connect, each reply, the next batch of the stream) observes
// it, no further packet is started, and the load mode's cleanup then runs as after any failure,
// unobserved by the token and bounded by the connection's timeouts: an unfinished bulk load is
// ended with an IGNORE|EOM packet, a reply in flight with ATTENTION, and the created table dropped.
// The error names the phase the write was in.
asio::awaitable<std::expected<MssqlWriteReport, CoreError>> run_mssql_sink(
    SinkOutputPlan plan, MssqlWriterSettings settings, RecordBatchStreamPtr stream, TargetValidationMode validation,
    std::optional<support::CancellationToken> cancellation = std::nullopt);

asio::awaitable<std::expected<MssqlWriteReport, CoreError>> write_batch_stream_to_mssql(
    std::shared_ptr<const arrow::Schema> table_schema, report::ResolvedOutputTarget target,
    arrow_mssql::SchemaPolicyOptions options, MssqlWriterSettings settings, RecordBatchStreamPtr stream,
    TargetValidationMode validation, std::optional<support::CancellationToken> cancellation = std::nullopt);

CoreError rewrap_write_phase_failure(const SqlTargetPlan& plan, CoreError error, MssqlWritePhase phase,
                                     const MssqlWriteReport& current);

}  // namespace quorvel::sql_server
