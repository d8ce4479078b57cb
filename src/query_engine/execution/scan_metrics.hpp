#pragma once
// The shared counters of one Delta scan. Partition tasks add to them from many threads; every add
// saturates at the largest 64-bit value instead of wrapping. Readers read each field on its own.
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "report/source_scan.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::query_engine {

class SaturatingCounter {
 public:
  void add(std::uint64_t n) noexcept {
    auto current = value_.load(std::memory_order_relaxed);
    while (true) {
      const auto next = current > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                               : current + n;
      if (value_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
    }
  }
  void increment() noexcept { add(1); }
  void store(std::uint64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct DeltaScanMetrics {
  // Identity, fixed when the scan is planned.
  std::optional<std::uint64_t> estimated_rows;
  std::optional<std::uint64_t> estimated_bytes;
  std::string source_name;
  std::uint64_t snapshot_version = 0;
  std::uint64_t scan_partitions_planned = 0;
  std::uint64_t files_planned = 0;
  report::ReaderBackend reader_backend = report::ReaderBackend::NativeAsync;
  std::optional<bool> scan_metadata_exhausted;

  SaturatingCounter output_batch_size;  // overwritten per execution; 0 = never executed
  SaturatingCounter scan_partitions_started;
  SaturatingCounter scan_partitions_completed;
  SaturatingCounter files_started;
  SaturatingCounter files_completed;
  SaturatingCounter dynamic_partition_files_pruned;
  SaturatingCounter dynamic_partition_files_kept;
  SaturatingCounter dynamic_filters_received;
  SaturatingCounter dynamic_filters_accepted;
  SaturatingCounter dynamic_filters_unsupported;
  SaturatingCounter dynamic_filter_snapshots;
  SaturatingCounter dynamic_partition_files_not_pruned_missing_metadata;
  SaturatingCounter dynamic_partition_files_not_pruned_unsupported_expression;
  SaturatingCounter batches_produced;
  SaturatingCounter rows_produced;
  SaturatingCounter deletion_vector_payloads_loaded;
  SaturatingCounter deletion_vectors_applied;
  SaturatingCounter deletion_vector_rows_deleted;
  SaturatingCounter deletion_vector_failures;
  SaturatingCounter deletion_vector_rejections;

  // A snapshot in the source scan report's form; an output batch size of 0 becomes absent.
  report::ProviderReadStats snapshot() const {
    report::ProviderReadStats s;
    s.source_name = source_name;
    s.snapshot_version = snapshot_version;
    s.reader_backend = reader_backend;
    s.scan_metadata_exhausted = scan_metadata_exhausted;
    s.scan_partitions_planned = scan_partitions_planned;
    s.files_planned = files_planned;
    s.estimated_rows = estimated_rows;
    s.estimated_bytes = estimated_bytes;
    if (auto b = output_batch_size.load(); b != 0) s.datafusion_output_batch_size = b;
    s.scan_partitions_started = scan_partitions_started.load();
    s.scan_partitions_completed = scan_partitions_completed.load();
    s.files_started = files_started.load();
    s.files_completed = files_completed.load();
    s.dynamic_partition_files_pruned = dynamic_partition_files_pruned.load();
    s.dynamic_partition_files_kept = dynamic_partition_files_kept.load();
    s.dynamic_filters_received = dynamic_filters_received.load();
    s.dynamic_filters_accepted = dynamic_filters_accepted.load();
    s.dynamic_filters_unsupported = dynamic_filters_unsupported.load();
    s.dynamic_filter_snapshots = dynamic_filter_snapshots.load();
    s.dynamic_partition_files_not_pruned_missing_metadata = dynamic_partition_files_not_pruned_missing_metadata.load();
    s.dynamic_partition_files_not_pruned_unsupported_expression =
        dynamic_partition_files_not_pruned_unsupported_expression.load();
    s.batches_produced = batches_produced.load();
    s.rows_produced = rows_produced.load();
    s.deletion_vector_payloads_loaded = deletion_vector_payloads_loaded.load();
    s.deletion_vectors_applied = deletion_vectors_applied.load();
    s.deletion_vector_rows_deleted = deletion_vector_rows_deleted.load();
    s.deletion_vector_failures = deletion_vector_failures.load();
    s.deletion_vector_rejections = deletion_vector_rejections.load();
    return s;
  }
};

}  // namespace quorvel::query_engine
