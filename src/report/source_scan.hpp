#pragma once
// The per-source entry of run reports: which source, its protocol, the scan settings, whether the
// run's outputs used it, its registration timings and, after an executed run, its read statistics.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/delta/protocol.hpp"
#include "report/phase_timing.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::report {

enum class SourceUsageStatus : std::uint8_t { Used, NotUsed, Unknown };
std::string_view to_string(SourceUsageStatus v) noexcept;  // "used", "not_used", "unknown"

class SourceFileCount {
 public:
  enum class Kind : std::uint8_t { Exact, Estimated, Unavailable, Skipped, NotExecuted };
  static constexpr SourceFileCount exact(std::uint64_t n) noexcept { return {Kind::Exact, n}; }
  static constexpr SourceFileCount estimated(std::uint64_t n) noexcept { return {Kind::Estimated, n}; }
  static constexpr SourceFileCount unavailable() noexcept { return {Kind::Unavailable, 0}; }
  static constexpr SourceFileCount skipped() noexcept { return {Kind::Skipped, 0}; }
  static constexpr SourceFileCount not_executed() noexcept { return {Kind::NotExecuted, 0}; }
  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::optional<std::uint64_t> count() const noexcept {
    return kind_ == Kind::Exact || kind_ == Kind::Estimated ? std::optional<std::uint64_t>(count_) : std::nullopt;
  }
  std::string_view kind_string() const noexcept;
  friend constexpr bool operator==(const SourceFileCount&, const SourceFileCount&) = default;

 private:
  constexpr SourceFileCount(Kind k, std::uint64_t n) noexcept : kind_(k), count_(n) {}
  Kind kind_;
  std::uint64_t count_;
};

// The session's scan settings as configured (before resolution against a partition target).
struct SourceScanScheduling {
  std::optional<std::uint64_t> query_target_partitions;
  ReaderBackend reader_backend = ReaderBackend::NativeAsync;
  std::optional<std::uint64_t> max_concurrent_file_reads_per_scan;
  std::uint64_t max_concurrent_file_reads_per_partition = 0;
  std::uint64_t output_buffer_capacity_per_partition = 0;
  std::uint64_t native_async_prefetch_file_count_per_partition = 0;
  friend bool operator==(const SourceScanScheduling&, const SourceScanScheduling&) = default;
};

// Statistics of one scan of one source, taken from its metrics when its stream ended.
struct ProviderReadStats {
  std::string source_name;
  std::uint64_t snapshot_version = 0;
  ReaderBackend reader_backend = ReaderBackend::NativeAsync;
  std::optional<bool> scan_metadata_exhausted;
  std::uint64_t scan_partitions_planned = 0;
  std::uint64_t files_planned = 0;
  std::optional<std::uint64_t> estimated_rows;
  std::optional<std::uint64_t> estimated_bytes;
  std::optional<std::uint64_t> datafusion_output_batch_size;  // absent when the metrics hold 0
  std::uint64_t scan_partitions_started = 0;
  std::uint64_t scan_partitions_completed = 0;
  std::uint64_t files_started = 0;
  std::uint64_t files_completed = 0;
  std::uint64_t dynamic_partition_files_pruned = 0;
  std::uint64_t dynamic_partition_files_kept = 0;
  std::uint64_t dynamic_filters_received = 0;
  std::uint64_t dynamic_filters_accepted = 0;
  std::uint64_t dynamic_filters_unsupported = 0;
  std::uint64_t dynamic_filter_snapshots = 0;
  std::uint64_t dynamic_partition_files_not_pruned_missing_metadata = 0;
  std::uint64_t dynamic_partition_files_not_pruned_unsupported_expression = 0;
  std::uint64_t batches_produced = 0;
  std::uint64_t rows_produced = 0;
  std::uint64_t deletion_vector_payloads_loaded = 0;
  std::uint64_t deletion_vectors_applied = 0;
  std::uint64_t deletion_vector_rows_deleted = 0;
  std::uint64_t deletion_vector_failures = 0;
  std::uint64_t deletion_vector_rejections = 0;
  friend bool operator==(const ProviderReadStats&, const ProviderReadStats&) = default;
};

struct SourceScanReport {
  std::string source_name;
  std::string source_uri;  // redacted
  std::uint64_t snapshot_version = 0;
  DeltaProtocolReport protocol;
  SourceScanScheduling scheduling;
  SourceUsageStatus usage_status = SourceUsageStatus::Unknown;
  std::vector<std::string> used_by_output_names;
  std::vector<PhaseTimingReport> phase_timings;
  std::optional<ProviderReadStats> provider_read_stats;
  std::optional<ValidationReason> provider_stats_reason = ValidationReason::NotExecuted;
  SourceFileCount file_count = SourceFileCount::unavailable();
  std::optional<ValidationReason> file_count_reason = ValidationReason::CostAvoidance;
  bool scan_metadata_exhausted = false;
  friend bool operator==(const SourceScanReport&, const SourceScanReport&) = default;
};

// A fresh entry: the URI is redacted, usage unknown, no statistics (reason not_executed), file count
// unavailable (reason cost_avoidance).
SourceScanReport new_source_scan_report(std::string_view source_name, std::string_view table_uri,
                                        std::uint64_t snapshot_version, DeltaProtocolReport protocol,
                                        SourceScanScheduling scheduling);

// The entry of a registered source: as above, with the registration phase timings the registry
// recorded ("source_loading", "protocol_preflight", "datafusion_registration").
SourceScanReport source_protocol_entry(std::string_view source_name, std::string_view registry_table_uri,
                                       std::uint64_t snapshot_version, const DeltaProtocolReport& protocol,
                                       const std::vector<PhaseTimingReport>& registration_timings,
                                       SourceScanScheduling scheduling);

nlohmann::json source_report_to_json(const SourceScanReport& report);
nlohmann::json source_scan_stats_to_json(const ProviderReadStats& stats);

}  // namespace quorvel::report
