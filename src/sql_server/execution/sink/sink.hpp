#pragma once
// The output sink: one record-batch stream into one SQL Server target. Connect, prepare the target
// for its load mode, count before an append, write, validate, swap for replace; cleanup after a
// failure from the count on. Returns the write report or a failure carrying it as far as it got.
#include <expected>
#include <memory>
#include <string>

#include <arrow/type.h>
#include <asio/awaitable.hpp>

#include "sql_server/execution/batch_stream.hpp"
#include "sql_server/execution/lifecycle/validation.hpp"
#include "sql_server/execution/write/writer_settings.hpp"

namespace quorvel::sql_server {

struct SinkOutputPlan {
  SqlTargetPlan plan;
  std::string connection_string;  // never shown
};

std::expected<SinkOutputPlan, CoreError> plan_sink_output(const arrow::Schema& table_schema,
                                                         report::ResolvedOutputTarget target,
                                                         const arrow_mssql::SchemaPolicyOptions& options);

asio::awaitable<std::expected<MssqlWriteReport, CoreError>> run_mssql_sink(SinkOutputPlan plan,
                                                                          MssqlWriterSettings settings,
                                                                          RecordBatchStreamPtr stream,
                                                                          TargetValidationMode validation);

asio::awaitable<std::expected<MssqlWriteReport, CoreError>> write_batch_stream_to_mssql(
    std::shared_ptr<const arrow::Schema> table_schema, report::ResolvedOutputTarget target,
    arrow_mssql::SchemaPolicyOptions options, MssqlWriterSettings settings, RecordBatchStreamPtr stream,
    TargetValidationMode validation);

CoreError rewrap_write_phase_failure(const SqlTargetPlan& plan, CoreError error, MssqlWritePhase phase,
                                     const MssqlWriteReport& current);

}  // namespace quorvel::sql_server
