#pragma once
// The execution of one planned Delta scan, independent of the SQL engine.
//
//   auto scan = DeltaScanExecution::create(spec, runtime);   // one per scan node
//   registry.add(scan->metrics());                            // let the query's owner see counters
//   auto stream = scan->execute(partition, batch_size);       // when a consumer thread claims it
//   while (auto item = stream->next()) { ... }                // blocking; see PartitionStream
//
// Each executed partition gets one task: with NativeAsync a coroutine on `runtime.io`, with
// OfficialKernel a blocking task on `runtime.blocking`. The task sends record batches of the
// scan's logical schema through a bounded channel (capacity output_buffer_capacity_per_partition)
// which the consumer drains with PartitionStream::next(). The task starts at the first next(): a
// running partition may hold read permits until its consumer pulls or drops the stream, so a
// consumer drains one partition before it pulls from another (as the engine's threads do); one
// thread interleaving pulls over partitions that share a scan-wide limit can wait on itself.
//
// Dropping a PartitionStream stops its task at its next look at the channel or its next permit
// wait; destroying the DeltaScanExecution stops every partition and waits until none of its tasks
// is left (so never destroy it on a runtime thread).
#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query_engine/execution/async_primitives.hpp"
#include "query_engine/execution/read_limiter.hpp"
#include "query_engine/execution/scan_metrics.hpp"
#include "query_engine/execution/scan_threads.hpp"
#include "query_engine/execution/scheduling.hpp"
#include "query_engine/planning/file_task_partition.hpp"
#include "query_engine/planning/scan_execution_options.hpp"
#include "report/core_error.hpp"
#include "support/block_pool.hpp"
#include "table_formats/delta/read/read_context.hpp"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace arrow::internal {
class Executor;
}

namespace quorvel::delta::kernel {
class Scan;
}

namespace quorvel::query_engine {

struct ScanRuntime {
  asio::any_io_executor io;        // worker threads of the asynchronous runtime
  asio::any_io_executor blocking;  // the blocking pool
  std::shared_ptr<arrow::internal::Executor> decode = nullptr;  // Parquet decoding; none: Arrow's CPU pool
  std::shared_ptr<ScanThreads> reads = nullptr;  // asynchronous file reads; none: Arrow's I/O pool
  std::shared_ptr<const void> owner = nullptr;  // keeps the executors' runtime alive while a scan holds them
  // The session's target_partitions: the partition count a scan is capped by. None: the engine's
  // thread count.
  std::optional<std::uint64_t> target_partitions = std::nullopt;
};

// A pool for the native reader's Parquet decoding, of half the machine's cores: the engine's own
// threads convert and consume what it decodes, and Arrow's process-wide pool at full width beside
// them oversubscribed the cores and kept more memory in flight. Fails with the reason when its
// threads cannot be started.
std::expected<std::shared_ptr<ScanThreads>, std::string> make_scan_decode_pool();
// The threads make_scan_decode_pool() starts: half the CPUs this process may use, at least one.
std::size_t scan_decode_threads();

// The threads the native reader's asynchronous file reads run on (a footer, a row group's column
// chunks), as many as Arrow's own I/O pool has. Fails with the reason when they cannot be started.
std::expected<std::shared_ptr<ScanThreads>, std::string> make_scan_read_threads();

inline constexpr std::size_t kScanReadThreads = 8;

struct DeltaScanSpec {
  ScanIdentity identity;                               // source name, table URI, snapshot version
  std::map<std::string, std::string> storage_options;  // the source's
  delta::ScanStateHandles handles;                     // schemas and physical predicate (predicate_is_exact ignored)
  // The physical predicate is an exact filter of the scan (every returned row must satisfy it),
  // so a reader with original row-index accounting may drop rows by it.
  bool exact_physical_predicate = false;
  FileTaskPlan plan;
  DeltaProviderScanExecutionOptions options;  // resolved
  DynamicFilters dynamic_filters;
  // A running native partition whose own files are done reads files its running siblings have
  // not started (see SharedFileQueue). For consumers that drain every partition concurrently (the
  // engine's threads); one draining partitions one after another would see files move between them.
  bool share_files = false;
  // Rows per batch read from a file at most (0: the batch size execute() is given, else that size
  // split into equal parts of at most this many rows). A partition holds a few batches at once
  // (decoding, queued, being converted), so this bounds its memory whatever the consumer's batch size.
  std::uint64_t max_read_batch_rows = 0;
  // Rows an exact predicate rejects or a deletion vector deletes stay in the batches, marked in one
  // more, last boolean column (true: keep), for a consumer that drops them as it converts the batch
  // (no copy of the kept rows). rows_produced counts the kept rows.
  bool deliver_row_masks = false;

  // Handles of a kernel scan: its physical and logical schemas and physical predicate.
  static delta::ScanStateHandles handles_of(const delta::kernel::Scan& scan);
};

// Why execute refused a partition: the scan's own error, or the engine's execution error for a
// call the scan node rejects outright (a message only; the engine shows it as its own error).
class ExecuteError {
 public:
  ExecuteError(report::CoreError error) : value_(std::move(error)) {}
  static ExecuteError execution(std::string message) { return ExecuteError(std::move(message)); }

  const report::CoreError* core_error() const noexcept { return std::get_if<report::CoreError>(&value_); }
  const std::string* execution_message() const noexcept { return std::get_if<std::string>(&value_); }
  std::string display() const { return core_error() ? core_error()->display() : *execution_message(); }

 private:
  explicit ExecuteError(std::string message) : value_(std::move(message)) {}
  std::variant<report::CoreError, std::string> value_;
};

class PartitionStream {
 public:
  PartitionStream(std::shared_ptr<ScanChannel> channel, std::shared_ptr<StopState> stop,
                  std::shared_ptr<AsyncReadLimiter> async_limiter, std::shared_ptr<SyncReadLimiter> sync_limiter,
                  std::move_only_function<void()> start = {});
  PartitionStream(const PartitionStream&) = delete;
  PartitionStream& operator=(const PartitionStream&) = delete;
  ~PartitionStream();

  // Blocks for the next batch. nullptr: the partition is done. An error ends the partition.
  std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError> next();

 private:
  std::shared_ptr<ScanChannel> channel_;
  std::shared_ptr<StopState> stop_;
  std::shared_ptr<AsyncReadLimiter> async_limiter_;
  std::shared_ptr<SyncReadLimiter> sync_limiter_;
  std::move_only_function<void()> start_;
  bool done_ = false;
};

class DeltaScanExecution {
 public:
  static std::expected<std::unique_ptr<DeltaScanExecution>, report::CoreError> create(DeltaScanSpec spec, ScanRuntime runtime);
  DeltaScanExecution(const DeltaScanExecution&) = delete;
  DeltaScanExecution& operator=(const DeltaScanExecution&) = delete;
  ~DeltaScanExecution();

  std::uint64_t partition_count() const noexcept { return spec_.plan.partitions.size(); }
  const std::shared_ptr<arrow::Schema>& output_schema() const noexcept { return spec_.handles.logical_schema; }
  std::shared_ptr<const DeltaScanMetrics> metrics() const noexcept { return metrics_; }
  // Adds to the dynamic-filter counters (the engine's pushdown step reports what it offered).
  DeltaScanMetrics& mutable_metrics() noexcept { return *metrics_; }

  // Prepares the partition's task, which starts at the stream's first next(). `batch_size`: the
  // consumer's batch size (rows per batch; see max_read_batch_rows). A partition without files
  // yields an empty stream at once. Fails after shutdown().
  // An index beyond the partitions, and deletion-vector files with an exact physical predicate on
  // the library reader, are the engine's execution errors; the rest are the scan's errors.
  std::expected<std::unique_ptr<PartitionStream>, ExecuteError> execute(std::uint64_t partition, std::uint64_t batch_size);

  // Stops every partition task and waits until none is left.
  void shutdown();

 private:
  DeltaScanExecution(DeltaScanSpec spec, ScanRuntime runtime);
  // First, so it ends last: once every scan and every other use has ended, the data pool gives
  // back the blocks the scan kept for reuse.
  support::DataMemoryUse memory_use_;
  DeltaScanSpec spec_;
  ScanRuntime runtime_;
  std::shared_ptr<DeltaScanMetrics> metrics_;
  std::shared_ptr<SyncReadLimiter> sync_limiter_;
  std::shared_ptr<AsyncReadLimiter> async_limiter_;
  std::shared_ptr<TaskTracker> tracker_;
  std::shared_ptr<SharedFileQueue> shared_files_;  // with share_files
  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::pair<std::weak_ptr<ScanChannel>, std::shared_ptr<StopState>>> started_;
};

}  // namespace quorvel::query_engine
