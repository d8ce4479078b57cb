#pragma once
// What every partition task shares: the items of a partition's output channel, the per-file
// dynamic partition pruning rule with its counters, the failure accounting, and the library-reader
// partition task (blocking: it runs on the blocking pool).
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "query_engine/execution/async_primitives.hpp"
#include "query_engine/execution/file_reader.hpp"
#include "query_engine/execution/read_limiter.hpp"
#include "query_engine/execution/scan_metrics.hpp"
#include "query_engine/planning/file_task_partition.hpp"
#include "report/core_error.hpp"
#include "table_formats/delta/read/read_context.hpp"

namespace arrow {
class RecordBatch;
}

namespace quorvel::query_engine {

// One item of a partition's stream: a batch, or the error that ends it.
using ScanItem = std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError>;
using ScanChannel = BoundedChannel<ScanItem>;

// A run-time filter on partition columns (from joins or Top-N). Its current value is read for
// every file; the answer is one of the outcome codes below.
class DynamicFileFilter {
 public:
  enum Outcome : int {
    KeptTrue = 0, KeptTrueAlt = 1, NoExpression = 2, ColumnMissing = 3, ValueMissing = 4, ValueUnconvertible = 5,
    TypeUnsupported = 6, EvaluationFailed = 7, NotBoolean = 8, KeptNull = 9, Pruned = 10,
  };
  virtual ~DynamicFileFilter() = default;
  virtual int prune_file(const FileTask& task) const = 0;
};
using DynamicFilters = std::vector<std::shared_ptr<const DynamicFileFilter>>;

// True: read the file. Counts snapshots, pruned and kept files as the filters answer.
bool dynamic_prune(const DynamicFilters& filters, DeltaScanMetrics& metrics, const FileTask& task);

// The files of a scan's partitions, shared so that a running partition whose own files are done
// goes on with files a running sibling has not started yet: grouping by estimated bytes can leave
// the last partition several times the files of the others, and it would then run alone at the
// end. A partition's files are taken by others only once it was started, so a partition nobody
// runs yet keeps all of its files.
class SharedFileQueue {
 public:
  explicit SharedFileQueue(const std::vector<FileTaskPartition>& partitions);
  void start(std::uint64_t partition);
  // The partition's next own file; once those are taken, the last file of the started partition
  // with the most files left; none when no started partition has any.
  std::optional<FileTask> next(std::uint64_t partition);

 private:
  struct Files {
    std::deque<FileTask> left;
    bool started = false;
  };
  std::mutex mutex_;
  std::vector<Files> partitions_;
};

// Counts a failed file's error as a deletion-vector failure or rejection where it is one.
void account_failed_file(const report::CoreError& error, DeltaScanMetrics& metrics);

struct KernelPartitionArgs {
  std::vector<FileTask> tasks;
  delta::ScanStateHandles handles;
  std::shared_ptr<DeltaScanMetrics> metrics;
  std::shared_ptr<ScanChannel> sender;
  DynamicFilters dynamic_filters;
  std::shared_ptr<SyncReadLimiter> limiter;
  std::uint64_t partition = 0;
  std::shared_ptr<const FileReader> reader;
  std::shared_ptr<StopState> stop;
  std::uint64_t batch_rows = 0;  // rows per batch read at most (0: the reader's default)
  bool deliver_masks = false;    // see DeltaScanSpec::deliver_row_masks
};

// Reads the partition's files one after another and sends their batches; ends the channel. An
// exception from the reader fails the partition with a file-read error naming the file.
void run_kernel_partition_blocking(KernelPartitionArgs args);

// A file-read error for an exception that escaped a reader ("unexpected failure: <what>"), naming
// the file (or "<table-root>") and the scan.
std::string exception_text(std::exception_ptr error);
report::CoreError escaped_error(const ScanIdentity& scan, std::string path, report::FileReadPhase phase, std::exception_ptr error);

}  // namespace quorvel::query_engine
