/*
 * Collects the counters of Delta scans and turns them into report records. Counters are changed
 * through relaxed atomics, which keeps each number exact but puts no order between different
 * counters. DeltaScanMetrics::snapshot copies one scan's values into a record, and
 * ScanMetricsRegistry does so for the scans registered with it.
 */
#include "query_engine/execution/scan_metrics.hpp"

#include <limits>

namespace quorvel::query_engine {

void Counter::add(std::uint64_t n) noexcept {
  std::uint64_t cur = value_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  // A failed exchange reloads `cur`, so the sum and its overflow check are redone against the
  // newest value and no concurrent addition is lost. With `cur` one below the maximum and n = 5,
  // the result is the maximum.
  do {
    if (__builtin_add_overflow(cur, n, &next)) next = std::numeric_limits<std::uint64_t>::max();
  } while (!value_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

// The plain fields are read without synchronization, so they must not be written while a snapshot
// may be running; only the Counter members tolerate that.
report::ProviderReadStats DeltaScanMetrics::snapshot() const {
  report::ProviderReadStats s;
  s.estimated_rows = estimated_rows;
  s.estimated_bytes = estimated_bytes;
  if (auto b = output_batch_size.get(); b != 0) s.datafusion_output_batch_size = b;
  s.source_name = source_name;
  s.snapshot_version = snapshot_version;
  s.scan_partitions_planned = scan_partitions_planned;
  s.files_planned = files_planned;
  s.scan_partitions_started = scan_partitions_started.get();
  s.scan_partitions_completed = scan_partitions_completed.get();
  s.files_started = files_started.get();
  s.files_completed = files_completed.get();
  s.dynamic_partition_files_pruned = dynamic_partition_files_pruned.get();
  s.dynamic_partition_files_kept = dynamic_partition_files_kept.get();
  s.dynamic_filters_received = dynamic_filters_received.get();
  s.dynamic_filters_accepted = dynamic_filters_accepted.get();
  s.dynamic_filters_unsupported = dynamic_filters_unsupported.get();
  s.dynamic_filter_snapshots = dynamic_filter_snapshots.get();
  s.dynamic_partition_files_not_pruned_missing_metadata = dynamic_partition_files_not_pruned_missing_metadata.get();
  s.dynamic_partition_files_not_pruned_unsupported_expression = dynamic_partition_files_not_pruned_unsupported_expression.get();
  s.batches_produced = batches_produced.get();
  s.rows_produced = rows_produced.get();
  s.deletion_vector_payloads_loaded = deletion_vector_payloads_loaded.get();
  s.deletion_vectors_applied = deletion_vectors_applied.get();
  s.deletion_vector_rows_deleted = deletion_vector_rows_deleted.get();
  s.deletion_vector_failures = deletion_vector_failures.get();
  s.deletion_vector_rejections = deletion_vector_rejections.get();
  s.reader_backend = reader_backend;
  s.scan_metadata_exhausted = scan_metadata_exhausted;
  return s;
}

void ScanMetricsRegistry::add(std::shared_ptr<const DeltaScanMetrics> metrics) {
  std::lock_guard lock(mutex_);
  scans_.push_back(std::move(metrics));
}

std::vector<report::ProviderReadStats> ScanMetricsRegistry::snapshot() const {
  std::vector<std::shared_ptr<const DeltaScanMetrics>> scans;
  {
    // Only the pointers are copied under the lock, so building the records does not hold up a scan
    // that is registering. The copies also keep the metrics alive meanwhile.
    std::lock_guard lock(mutex_);
    scans = scans_;
  }
  std::vector<report::ProviderReadStats> out;
  out.reserve(scans.size());
  for (const auto& m : scans) out.push_back(m->snapshot());
  return out;
}

}  // namespace quorvel::query_engine
