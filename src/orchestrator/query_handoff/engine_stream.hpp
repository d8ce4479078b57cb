#pragma once
// One SQL query of the session's engine as an asynchronous record-batch stream. A dedicated thread
// drives DuckDB (its fetch runs engine tasks and blocks) and hands Arrow batches of at most the
// engine's output batch size through a two-slot channel: a consumer that stops pulling stops the
// thread, and DuckDB's bounded result buffer then stops the scan. No Asio worker ever blocks, not
// even to drop the stream: that interrupts the query, and the blocking call that started the work
// joins the thread before it returns.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>
#include <asio/awaitable.hpp>

#include "report/core_error.hpp"
#include "report/source_scan.hpp"
#include "support/cancellation.hpp"
#include "sql_server/execution/batch_stream.hpp"

namespace quorvel::query_engine {
class EngineContext;
}

namespace duckdb {
class SelectStatement;
}

namespace quorvel::orchestrator {

using report::CoreError;

// Scan statistics of the streams of one write_all run, shared by handle; every access holds the lock.
class SourceUsageLog {
 public:
  void append(std::vector<report::ProviderReadStats> stats);
  std::vector<report::ProviderReadStats> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<report::ProviderReadStats> stats_;
};
using SourceUsageLogHandle = std::shared_ptr<SourceUsageLog>;

// How engine errors of each step become the system's errors (each gets the engine's display text).
struct EngineStreamErrors {
  std::function<CoreError(std::string)> table_lookup;  // the query's table is missing from the catalog
  std::function<CoreError(std::string)> planning;      // any other error before execution
  std::function<CoreError(std::string)> execution;     // execution start and every error item
};

struct EngineQuery {
  std::string sql;
  // When set, the query: a statement as planning accepted it (`sql` is then not read).
  std::shared_ptr<const duckdb::SelectStatement> statement;
  // The schema the stream carries: batches are conformed to it (same columns; a differing type is
  // cast safely). A null in a non-nullable field passes: the writer refuses it naming its row.
  // Null: DuckDB's own schema.
  std::shared_ptr<const arrow::Schema> schema;
  // The engine's schema must equal `schema` exactly (a re-planned query), else a planning error.
  bool exact_schema = false;
};

// The error of a stream whose consumer cancelled it (RecordBatchStream::cancel).
inline constexpr std::string_view kStreamCancelled = "the output stream was cancelled";

inline constexpr std::string_view kReplannedSchemaMismatch =
    "replanned output schema does not match the original output schema";

// Submits the query and waits for its execution to start; the stream yields every batch, then
// nullptr. When `usage` is set, the scan statistics of the query are appended to it once, at the end
// of the stream or at its first error. A `cancellation` during that wait ends it at once with a
// cancelled stream (every next() fails), whatever the engine was doing.
asio::awaitable<std::expected<sql_server::RecordBatchStreamPtr, CoreError>> open_engine_stream(
    std::shared_ptr<query_engine::EngineContext> context, EngineQuery query, EngineStreamErrors errors,
    SourceUsageLogHandle usage, std::optional<support::CancellationToken> cancellation = std::nullopt);

// `batch` with `schema`'s fields: columns cast where the type differs; an error text otherwise.
std::expected<std::shared_ptr<arrow::RecordBatch>, std::string> conform_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::shared_ptr<const arrow::Schema>& schema);

}  // namespace quorvel::orchestrator
