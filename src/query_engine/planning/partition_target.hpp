#pragma once
// How many scan partitions one Delta scan runs (the partition target), and the scan execution
// options the scan node receives: defaults, validation and resolution against the target.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "report/core_error.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::query_engine {

using report::CoreError;
using report::ReaderBackend;

struct PartitionTargetOptions {
  std::uint64_t min_default_partitions = 1;
  std::uint64_t parallelism_multiplier = 1;
  std::uint64_t file_descriptors_per_partition = 16;
  std::uint64_t available_memory_bytes_per_partition = 268435456;  // 256 MiB
  friend bool operator==(const PartitionTargetOptions&, const PartitionTargetOptions&) = default;
};

struct SystemMemory {
  std::optional<std::uint64_t> total_memory_bytes;
  std::optional<std::uint64_t> available_memory_bytes;
  friend bool operator==(const SystemMemory&, const SystemMemory&) = default;
};

struct SystemResources {
  std::optional<std::uint64_t> available_parallelism;  // non-zero when present
  std::optional<SystemMemory> memory;                  // absent when unknown or both zero
  std::optional<std::uint64_t> file_descriptor_budget;
  friend bool operator==(const SystemResources&, const SystemResources&) = default;
};

enum class PartitionTargetSource : std::uint8_t { ExplicitOverride, AvailableParallelismFallback, StaticFallback };
std::string_view debug_name(PartitionTargetSource source) noexcept;  // "ExplicitOverride", ...

struct PartitionTarget {
  std::optional<std::uint64_t> explicit_target_partitions;
  std::optional<std::uint64_t> engine_target_partitions;
  SystemResources resources;
  std::optional<std::uint64_t> engine_cap;
  std::optional<std::uint64_t> file_descriptor_cap;
  std::optional<std::uint64_t> memory_cap;
  std::uint64_t chosen_partitions = 1;
  PartitionTargetOptions options;
  PartitionTargetSource source = PartitionTargetSource::StaticFallback;
  friend bool operator==(const PartitionTarget&, const PartitionTarget&) = default;
};

// The scanned source, named in partition-target errors.
struct ScanSourceIdentity {
  std::string source_name;
  std::string table_uri;
  std::uint64_t snapshot_version = 0;
};

struct DeltaProviderScanExecutionOptions {
  ReaderBackend reader_backend = ReaderBackend::NativeAsync;
  std::optional<std::uint64_t> max_concurrent_file_reads_per_scan;
  std::uint64_t max_concurrent_file_reads_per_partition = 3;
  std::uint64_t output_buffer_capacity_per_partition = 1;
  std::uint64_t native_async_prefetch_file_count_per_partition = 2;
  friend bool operator==(const DeltaProviderScanExecutionOptions&,
                         const DeltaProviderScanExecutionOptions&) = default;
};

// Linux: processors of the affinity set, capped by a cgroup CPU quota when one is set; memory from
// /proc/meminfo (sysinfo when that cannot be read). Never fails; an unknown input is left absent.
SystemResources probe_system_resources();

// The pieces of the probe, for tests: a cgroup v2 "cpu.max" line ("max 100000", "150000 100000") or
// a v1 quota and period; the processor count capped by it (rounded up, at least 1).
std::optional<std::uint64_t> cpu_quota_limit(std::string_view cpu_max);
std::optional<std::uint64_t> cpu_quota_limit_v1(std::int64_t quota_us, std::int64_t period_us);
// MemTotal and MemAvailable of a /proc/meminfo text, in bytes; absent when both are zero or missing.
std::optional<SystemMemory> parse_meminfo(std::string_view meminfo);

std::expected<PartitionTarget, CoreError> compute_partition_target(const PartitionTargetOptions& options,
                                                                   const ScanSourceIdentity& source,
                                                                   std::optional<std::uint64_t> explicit_target,
                                                                   std::optional<std::uint64_t> engine_target,
                                                                   const SystemResources& resources);

std::expected<void, CoreError> validate_provider_scan_options(const DeltaProviderScanExecutionOptions& options);

std::expected<DeltaProviderScanExecutionOptions, CoreError> resolve_scan_execution_options(
    DeltaProviderScanExecutionOptions options, std::uint64_t target_partitions);

// The engine's name as it appears in the label of a zero engine partition count.
inline constexpr std::string_view kEngineTargetPartitionsLabel = "DuckDB target_partitions";

}  // namespace quorvel::query_engine
