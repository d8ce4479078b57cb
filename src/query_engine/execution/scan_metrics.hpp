#pragma once
// The shared counters of one Delta scan. Partition tasks add to them from any thread; additions
// saturate at the largest 64-bit value instead of wrapping. Readers take a snapshot without a lock
// (not a consistent cut across counters).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report/source_scan.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::query_engine {

class Counter {
 public:
  void add(std::uint64_t n) noexcept;
  void set(std::uint64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct DeltaScanMetrics {
  std::optional<std::uint64_t> estimated_rows;
  std::optional<std::uint64_t> estimated_bytes;
  std::string source_name;
  std::uint64_t snapshot_version = 0;
  std::uint64_t scan_partitions_planned = 0;
  std::uint64_t files_planned = 0;
  Counter output_batch_size;  // the engine's batch size at the last execution; 0 when never executed
  Counter scan_partitions_started;
  Counter scan_partitions_completed;
  Counter files_started;
  Counter files_completed;
  Counter dynamic_partition_files_pruned;
  Counter dynamic_partition_files_kept;
  Counter dynamic_filters_received;
  Counter dynamic_filters_accepted;
  Counter dynamic_filters_unsupported;
  Counter dynamic_filter_snapshots;
  Counter dynamic_partition_files_not_pruned_missing_metadata;
  Counter dynamic_partition_files_not_pruned_unsupported_expression;
  Counter batches_produced;
  Counter rows_produced;
  Counter deletion_vector_payloads_loaded;
  Counter deletion_vectors_applied;
  Counter deletion_vector_rows_deleted;
  Counter deletion_vector_failures;
  Counter deletion_vector_rejections;
  // Row groups the native reader skipped by their statistics, and those it read.
  Counter row_groups_skipped;
  Counter row_groups_read;
  report::ReaderBackend reader_backend = report::ReaderBackend::NativeAsync;
  std::optional<bool> scan_metadata_exhausted;

  // The report record (an output batch size of 0 becomes absent).
  report::ProviderReadStats snapshot() const;
};

// The scans a query started, registered when each starts, so the query's owner can read their
// counters after (or while) the query runs.
class ScanMetricsRegistry {
 public:
  void add(std::shared_ptr<const DeltaScanMetrics> metrics);
  // One record per registered scan, in registration order.
  std::vector<report::ProviderReadStats> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const DeltaScanMetrics>> scans_;
};

}  // namespace quorvel::query_engine
