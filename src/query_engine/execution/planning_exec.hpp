#pragma once
// The Delta scan node as DuckDB runs it. Global init is "scan at physical planning": it plans the
// projection and filters, builds the Delta library scan, computes the partition target, the file
// tasks and scan partitions, resolves the options and starts the scan's execution. Each DuckDB
// thread claims one scan partition at a time and pulls its record batches; DuckDB's Arrow
// conversion turns them into vectors, and the required table filters are applied to every chunk.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <duckdb.hpp>
#include <duckdb/function/table/arrow.hpp>
#include <duckdb/function/table_function.hpp>
#include <duckdb/main/client_context_state.hpp>

#include "query_engine/execution/delta_scan.hpp"
#include "query_engine/execution/scan_metrics.hpp"
#include "query_engine/planning/partition_target.hpp"
#include "query_engine/planning/scan_plan.hpp"

namespace arrow {
class BooleanArray;
}

namespace quorvel::query_engine {

class DeltaTableProvider;

// The executors scans run on when the session gives none (tools and tests), started by the first
// scan that needs them; why not when one of their threads cannot be started.
std::expected<ScanRuntime, std::string> default_scan_runtime();

// The executors the scans of one database run on: a session attaches its runtime's, and detaches
// them before the runtime ends. Scans of a database without one use default_scan_runtime().
void attach_scan_runtime(const duckdb::DatabaseInstance& database, ScanRuntime runtime);
void detach_scan_runtime(const duckdb::DatabaseInstance& database);
std::expected<ScanRuntime, std::string> scan_runtime_for(duckdb::ClientContext& context);

// What a query's owner registers on its connection to read the counters of every scan the query
// starts (DuckDB keeps no plan to walk afterwards).
class QueryScanMetrics final : public duckdb::ClientContextState {
 public:
  static constexpr const char* kKey = "quorvel_scan_metrics";
  ScanMetricsRegistry registry;

  // DuckDB carries only an error's text; the scan keeps the first error whole here for the owner.
  void record_error(const report::CoreError& error);
  std::optional<report::CoreError> first_error() const;

 private:
  mutable std::mutex mutex_;
  std::optional<report::CoreError> first_error_;
};

// Records the error with the query's owner (when one listens) and raises it as DuckDB's error.
[[noreturn]] void raise_scan_error(duckdb::ClientContext& context, const report::CoreError& error);

struct DeltaScanState {
  std::string source_name;
  std::string table_uri;
  std::uint64_t snapshot_version = 0;
  std::optional<std::vector<std::uint64_t>> scan_projection;  // table column indexes, in scan order
  ScanFilterPlan filters;
  std::uint64_t pushed_filter_count = 0;
  std::vector<std::string> partition_columns;  // sorted, each once
};

// Rows per batch the engine's scans read at most: 65,536 over the scan's threads, at least 8,192
// (four of DuckDB's vectors). A running partition holds a few batches at once (decoding, queued,
// being converted): read at 65,536-row output batches they were about 15 MiB of each of 8
// partitions, while a scan of a few files on a few threads decodes faster in larger batches.
// DuckDB's Arrow results still come out in whole output batches (see DeltaScanLocalState).
inline constexpr std::uint64_t kEngineReadRowsPerScan = 131072;
inline constexpr std::uint64_t kEngineReadBatchRows = 8192;
std::uint64_t engine_read_batch_rows(std::uint64_t threads) noexcept;

// The scan node: DuckDB's global state of one Delta scan.
class DeltaScanPlanningExec final : public duckdb::GlobalTableFunctionState {
 public:
  static std::expected<duckdb::unique_ptr<DeltaScanPlanningExec>, report::CoreError> create(
      duckdb::ClientContext& context, const DeltaTableProvider& provider, const duckdb::vector<duckdb::LogicalType>& bind_types,
      const duckdb::TableFunctionInitInput& input, ScanRuntime runtime);

  duckdb::idx_t MaxThreads() const override;

  const DeltaScanState& scan_state() const noexcept { return state_; }
  const PartitionTarget& partition_target() const noexcept { return target_; }
  const DeltaProviderScanExecutionOptions& execution_options() const noexcept { return options_; }
  std::uint64_t partition_count() const noexcept { return execution_->partition_count(); }
  std::uint64_t dynamic_filter_count() const noexcept { return dynamic_filter_count_; }
  std::shared_ptr<const DeltaScanMetrics> metrics() const noexcept { return execution_->metrics(); }
  // "DeltaScanPlanningExec: source=…, snapshot_version=…, projection=…, partitions=…"
  std::string display() const;
  // "DeltaScanPlanningExec { source_name: "…", snapshot_version: …, scan_projection: …, partition_target: …,
  // partition_target_source: …, partition_count: …, execution_options: …, pushed_filter_count: …, dynamic_filter_count: … }"
  std::string debug_string() const;

  // The next unclaimed partition, or none when all are claimed.
  std::optional<std::uint64_t> claim_partition() noexcept;
  // A batch index for the next batch any thread loads: increasing per thread and unique in the scan.
  std::uint64_t next_batch_index() noexcept { return next_batch_index_.fetch_add(1, std::memory_order_relaxed); }
  std::expected<std::unique_ptr<PartitionStream>, ExecuteError> execute(std::uint64_t partition, std::uint64_t batch_size);

  const std::vector<duckdb::idx_t>& projection_ids() const noexcept { return projection_ids_; }
  // The scan's output columns: a delivered batch with one more carries its keep column last.
  int output_columns() const noexcept;
  // Per chunk position: the child index in the exported batch, none for a virtual column.
  const std::vector<std::optional<int>>& batch_columns() const noexcept { return batch_columns_; }
  const duckdb::vector<duckdb::LogicalType>& chunk_types() const noexcept { return chunk_types_; }
  // DuckDB's column ids, virtual ones as the row-id column (which the Arrow conversion skips).
  const duckdb::vector<duckdb::column_t>& arrow_column_ids() const noexcept { return arrow_column_ids_; }

 private:
  DeltaScanState state_;
  PartitionTarget target_;
  DeltaProviderScanExecutionOptions options_;
  std::unique_ptr<DeltaScanExecution> execution_;
  std::uint64_t dynamic_filter_count_ = 0;
  std::uint64_t max_threads_ = 1;  // engine threads on this scan at once
  std::vector<duckdb::idx_t> projection_ids_;
  std::vector<std::optional<int>> batch_columns_;
  duckdb::vector<duckdb::LogicalType> chunk_types_;
  duckdb::vector<duckdb::column_t> arrow_column_ids_;
  std::atomic<std::uint64_t> next_partition_{0};
  std::atomic<std::uint64_t> next_batch_index_{0};
};

// The scan node's debug rendering from its parts.
std::string planning_exec_debug_string(const DeltaScanState& state, const PartitionTarget& target, std::uint64_t partition_count,
                                       const DeltaProviderScanExecutionOptions& options, std::uint64_t dynamic_filter_count);

// One DuckDB thread's side of a scan: the partition it drains and the batch it is converting.
class DeltaScanLocalState final : public duckdb::LocalTableFunctionState {
 public:
  // `output_batch_size`: the engine's batch size (rows per Arrow batch leaving the engine).
  DeltaScanLocalState(duckdb::ClientContext& context, const DeltaScanPlanningExec& node, std::uint64_t output_batch_size);
  // Fills `output` with the next non-empty chunk; leaves it empty when the scan is done. Throws
  // DuckDB's exception with the scan error's text when a partition fails.
  void next(duckdb::ClientContext& context, DeltaScanPlanningExec& node, const duckdb::arrow_column_map_t& converters,
            duckdb::DataChunk& output);
  // The batch index of the last chunk (DuckDB's order of the scan's output). Consecutive batches of
  // a thread share one while their rows fit in one output batch: DuckDB's Arrow result cuts its
  // batches where the index changes, so a new index per (smaller) read batch would cut them short.
  std::uint64_t batch_index() const noexcept { return batch_index_; }

 private:
  bool load_batch(duckdb::ClientContext& context, DeltaScanPlanningExec& node);

  std::unique_ptr<PartitionStream> stream_;
  std::uint64_t output_batch_size_ = STANDARD_VECTOR_SIZE;
  duckdb::ArrowScanLocalState arrow_;
  std::int64_t batch_rows_ = 0;
  std::uint64_t batch_index_ = 0;
  std::optional<std::uint64_t> rows_in_index_;  // none before the first batch
  std::shared_ptr<arrow::BooleanArray> keep_;    // the rows of the batch to keep; null: all
  duckdb::SelectionVector keep_selection_{STANDARD_VECTOR_SIZE};
  ExactRowFilter row_filter_;
};

}  // namespace quorvel::query_engine
