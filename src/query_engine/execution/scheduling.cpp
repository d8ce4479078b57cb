/*
 * Holds the logic that drives a partition's files from queue to output channel.
 * run_kernel_partition_blocking hands its arguments to run_files, which prunes, opens and reads
 * the files in order, sending batches and updating the scan's shared metrics. Read errors are
 * counted by account_failed_file and sent as the last item; exceptions are turned into errors by
 * escaped_error. SharedFileQueue stands apart from that path and hands out files across partitions
 * under one mutex.
 */
#include "query_engine/execution/scheduling.hpp"

#include <arrow/record_batch.h>

namespace quorvel::query_engine {

// Stops at the first filter that prunes, and the reasons noted from earlier filters are then not
// counted. A kept file adds at most one to each reason: answers of ColumnMissing, ValueMissing and
// KeptTrue give three snapshots, one missing-metadata file and one kept file.
bool dynamic_prune(const DynamicFilters& filters, DeltaScanMetrics& metrics, const FileTask& task) {
  if (filters.empty()) return true;
  bool missing_metadata = false;
  bool unsupported = false;
  for (const auto& f : filters) {
    metrics.dynamic_filter_snapshots.add(1);
    switch (f->prune_file(task)) {
      case DynamicFileFilter::Pruned:
        metrics.dynamic_partition_files_pruned.add(1);
        return false;
      case DynamicFileFilter::ColumnMissing:
      case DynamicFileFilter::ValueMissing:
      case DynamicFileFilter::ValueUnconvertible:
        missing_metadata = true;
        break;
      case DynamicFileFilter::NoExpression:
      case DynamicFileFilter::TypeUnsupported:
      case DynamicFileFilter::EvaluationFailed:
      case DynamicFileFilter::NotBoolean:
        unsupported = true;
        break;
      default:
        break;
    }
  }
  if (missing_metadata) metrics.dynamic_partition_files_not_pruned_missing_metadata.add(1);
  if (unsupported) metrics.dynamic_partition_files_not_pruned_unsupported_expression.add(1);
  metrics.dynamic_partition_files_kept.add(1);
  return true;
}

SharedFileQueue::SharedFileQueue(const std::vector<FileTaskPartition>& partitions) {
  partitions_.reserve(partitions.size());
  for (const auto& p : partitions) partitions_.push_back(Files{std::deque<FileTask>(p.tasks.begin(), p.tasks.end()), false});
}

void SharedFileQueue::start(std::uint64_t partition) {
  std::lock_guard lock(mutex_);
  if (partition < partitions_.size()) partitions_[partition].started = true;
}

// The owner takes from the front and others from the back, so they meet only at the last files.
// None is not final for a scan, as a partition started later can offer its files.
std::optional<FileTask> SharedFileQueue::next(std::uint64_t partition) {
  std::lock_guard lock(mutex_);
  if (partition >= partitions_.size()) return std::nullopt;
  if (auto& own = partitions_[partition].left; !own.empty()) {
    FileTask t = std::move(own.front());
    own.pop_front();
    return t;
  }
  Files* busiest = nullptr;
  for (auto& p : partitions_) {
    // The strict comparison lets the lowest index win a tie. If started partitions 1 and 3 have
    // three files left and partition 2 has five but is not started, the last file of partition 1
    // is taken.
    if (p.started && !p.left.empty() && (!busiest || p.left.size() > busiest->left.size())) busiest = &p;
  }
  if (!busiest) return std::nullopt;
  FileTask t = std::move(busiest->left.back());
  busiest->left.pop_back();
  return t;
}

// Errors of other kinds or phases change no counter here.
void account_failed_file(const report::CoreError& error, DeltaScanMetrics& metrics) {
  if (error.get_if<report::CoreError::DeltaScanDeletionVector>()) {
    metrics.deletion_vector_failures.add(1);
  } else if (const auto* read = error.get_if<report::CoreError::DeltaScanFileRead>()) {
    if (read->phase == report::FileReadPhase::DeletionVectorPredicateRejection) metrics.deletion_vector_rejections.add(1);
    if (read->phase == report::FileReadPhase::DeletionVectorMasking) metrics.deletion_vector_failures.add(1);
  }
}

namespace {

bool stopped(const KernelPartitionArgs& a) { return (a.stop && a.stop->is_stopped()) || a.sender->closed(); }

// `reading`: the file being read while the task runs, for an error that escapes the reader.
void run_files(KernelPartitionArgs& a, const FileTask*& reading) {
  auto& m = *a.metrics;
  m.scan_partitions_started.add(1);
  for (const auto& task : a.tasks) {
    if (stopped(a)) return;
    if (!dynamic_prune(a.dynamic_filters, m, task)) continue;
    // Counted before the limiter is asked, so a file still waiting for its slot already appears as
    // started.
    m.files_started.add(1);
    // The slot is a local of the loop body, so it is held until this file is finished. Getting
    // none ends the partition without an error.
    auto slot = a.limiter->acquire(a.partition, a.stop.get());
    if (!slot) return;
    auto fail = [&](report::CoreError error) {
      // The error is counted first because the send moves it away.
      account_failed_file(error, m);
      a.sender->send_blocking(std::unexpected(std::move(error)));
    };
    reading = &task;
    auto file = a.reader->open_file_task(task, a.handles, a.batch_rows, a.deliver_masks);
    if (!file) return fail(std::move(file.error()));
    // Every batch of a file with a deletion vector is masked by it.
    if ((*file)->deletion_vector_loaded()) {
      m.deletion_vector_payloads_loaded.add(1);
      m.deletion_vectors_applied.add(1);
    }
    // A batch is sent as soon as it is read: the partition holds one batch besides the channel's.
    std::uint64_t reported_deleted = 0;
    while (true) {
      auto batch = (*file)->next();
      // The reader reports a running total, so only the growth is added: totals of 3, 3 and 8 add
      // 3, 0 and 5. This comes before the error check, so the growth counts even when the read
      // fails.
      m.deletion_vector_rows_deleted.add((*file)->deletion_vector_rows_deleted() - reported_deleted);
      reported_deleted = (*file)->deletion_vector_rows_deleted();
      if (!batch) return fail(std::move(batch.error()));
      if (!*batch) break;
      // The row count is taken before the batch is moved into the channel, and it is added only if
      // the send succeeds.
      const auto rows = delivered_rows(**batch, *a.handles.logical_schema);
      if (!a.sender->send_blocking(std::move(*batch))) return;
      m.batches_produced.add(1);
      m.rows_produced.add(rows);
    }
    m.files_completed.add(1);
    // Cleared so that an exception between two files is not blamed on the one just completed.
    reading = nullptr;
  }
  // Reached only when the loop has gone through all files; a stop, a failed send or a failed file
  // returns earlier.
  m.scan_partitions_completed.add(1);
}

}  // namespace

// An exception_ptr can be inspected only by throwing it again, and it must not be null. A
// std::runtime_error("bad page") gives "unexpected failure: bad page".
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return std::string("unexpected failure: ") + e.what();
  } catch (...) {
    return "unexpected failure of an unknown kind";
  }
}

report::CoreError escaped_error(const ScanIdentity& scan, std::string path, report::FileReadPhase phase, std::exception_ptr error) {
  return report::delta_scan_file_read_error(report::ScanFileContext{scan.source_name, scan.table_uri, scan.snapshot_version,
                                                                    std::move(path), phase},
                                            report::ErrorSource(exception_text(std::move(error))));
}

void run_kernel_partition_blocking(KernelPartitionArgs args) {
  // Whatever the reader throws fails the partition with an error naming the file; nothing leaves
  // this job (on the blocking pool an escaping exception would end the process).
  const FileTask* reading = nullptr;
  std::exception_ptr failure;
  try {
    run_files(args, reading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // `reading` points into args.tasks, which this function owns, so it is still valid after
      // run_files has unwound. With no file open, the first task supplies the scan's identity.
      const FileTask& any = reading ? *reading : args.tasks.front();
      const ScanIdentity scan{any.source_name, any.table_uri, any.snapshot_version};
      if (!stopped(args)) {
        args.sender->send_blocking(std::unexpected(
            escaped_error(scan, reading ? reading->path : "<table-root>", report::FileReadPhase::ParquetBatchRead, failure)));
      }
    } catch (...) {
      // Out of memory even for the error: the channel's end below still releases the consumer.
    }
  }
  // Runs on every path, after any error has been sent, so the consumer sees the error before the
  // end of the channel.
  args.sender->finish();
}

}  // namespace quorvel::query_engine
