#pragma once
// The serial output runner of write_all: outputs one after another, in request order; after the
// first failure every later output is skipped. A failed output is an outcome, never an error.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "report/write_all.hpp"
#include "sql_server/execution/batch_stream.hpp"
#include "sql_server/execution/write/writer_settings.hpp"
#include "sql_server/planning/schema/target_schema_plan.hpp"

namespace quorvel::sql_server {

// Opens an output's record-batch stream when its turn comes; called at most once.
using OutputStreamFactory = std::function<asio::awaitable<std::expected<RecordBatchStreamPtr, CoreError>>()>;

struct OutputWorkItem {
  report::ResolvedOutputTarget target;
  arrow_mssql::SchemaPolicyOptions schema_policy_options;
  std::vector<report::PhaseTimingReport> planning_timings;
  std::shared_ptr<const arrow::Schema> table_schema;
  MssqlWriterSettings writer_settings;
  OutputStreamFactory open_stream;
};

// The sql_write step the caller supplies (the sink, for write_all).
using SqlWriteStep = std::function<asio::awaitable<std::expected<report::MssqlWriteReport, CoreError>>(
    OutputWorkItem& item, RecordBatchStreamPtr stream)>;

asio::awaitable<std::expected<std::vector<report::WriteAllOutputOutcome>, CoreError>> run_mssql_outputs(
    std::vector<OutputWorkItem> items, std::uint64_t max_parallel_outputs, SqlWriteStep sql_write);

}  // namespace quorvel::sql_server
