/*
 * Chooses how many partitions a scan runs and fills in its execution options. The probe reads
 * processors and memory from Linux, and compute_partition_target takes those figures as plain
 * input, so its result depends on its arguments alone. An explicit target wins outright; otherwise
 * a default from the parallelism is lowered by the engine, file descriptor and memory caps.
 * resolve_scan_execution_options then derives the per-scan read limit from a target partition
 * count. Unknown resources are absent optionals and skip their step, while zero settings are
 * reported as errors.
 */
#include "query_engine/planning/partition_target.hpp"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <format>
#include <fstream>
#include <limits>
#include <sstream>

namespace quorvel::query_engine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Returns the largest 64-bit value when the product does not fit, so an oversized input stays
// large instead of wrapping round to a small one. The flag is written on every call that passes
// one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b, bool* overflow = nullptr) {
  std::uint64_t out = 0;
  const bool over = __builtin_mul_overflow(a, b, &out);
  if (overflow != nullptr) *overflow = over;
  return over ? kMax : out;
}

CoreError partition_error(const ScanSourceIdentity& source, std::string reason) {
  return CoreError::DeltaScanFileTaskPartitionPlanning{source.source_name, source.table_uri, source.snapshot_version,
                                                       std::move(reason)};
}

// A file that cannot be opened gives an empty string, which callers treat as absent.
std::string read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be a number once trailing spaces and newlines are dropped: "100000\n" gives
// 100000, while "12x" and empty text give none. Negative values are accepted because cgroup v1
// writes -1 for no quota.
std::optional<std::int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has. A
// failed call gives none rather than a guess.
std::optional<std::uint64_t> affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

// The cgroup CPU quota of this process, as a whole number of processors, when one is set.
std::optional<std::uint64_t> cgroup_cpu_limit() {
  // A non-empty v2 file decides alone: when it says "max" the result is no limit, and the v1 files
  // are not read.
  if (const auto v2 = read_small_file("/sys/fs/cgroup/cpu.max"); !v2.empty()) return cpu_quota_limit(v2);
  const auto quota = parse_int(read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"));
  const auto period = parse_int(read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
  if (quota && period) return cpu_quota_limit_v1(*quota, *period);
  return std::nullopt;
}

// Finds the line "key: number kB" and returns the number, still in KiB.
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    auto end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    auto line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    // Requiring the colon right after the key keeps a longer field name with the same prefix from
    // matching.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    // Parsing stops at the first non-digit, so the " kB" suffix needs no handling.
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view debug_name(PartitionTargetSource source) noexcept {
  switch (source) {
    case PartitionTargetSource::ExplicitOverride: return "ExplicitOverride";
    case PartitionTargetSource::AvailableParallelismFallback: return "AvailableParallelismFallback";
    case PartitionTargetSource::StaticFallback: return "StaticFallback";
  }
  return "StaticFallback";
}

std::optional<std::uint64_t> cpu_quota_limit_v1(std::int64_t quota_us, std::int64_t period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;  // -1: no quota
  const auto q = static_cast<std::uint64_t>(quota_us);
  const auto p = static_cast<std::uint64_t>(period_us);
  // Rounds up through the remainder, which cannot overflow as adding to the quota first could. A
  // quota of 150000 over 100000 gives 1 + 1 = 2; 50000 over 100000 gives 0 + 1 = 1.
  return std::max<std::uint64_t>(1, q / p + (q % p != 0 ? 1 : 0));
}

// Expects "quota period" separated by a space. "max", a missing space or a part that is not a
// number all mean no limit.
std::optional<std::uint64_t> cpu_quota_limit(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota_text = cpu_max.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = parse_int(quota_text);
  const auto period = parse_int(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return cpu_quota_limit_v1(*quota, *period);
}

// Each value is kept on its own, so one may be present without the other. A line of 16384 kB
// becomes 16384 * 1024 = 16777216 bytes.
std::optional<SystemMemory> parse_meminfo(std::string_view meminfo) {
  const auto total = meminfo_kib(meminfo, "MemTotal");
  const auto available = meminfo_kib(meminfo, "MemAvailable");
  SystemMemory memory;
  if (total && *total > 0) memory.total_memory_bytes = saturating_mul(*total, 1024);
  if (available && *available > 0) memory.available_memory_bytes = saturating_mul(*available, 1024);
  if (!memory.total_memory_bytes && !memory.available_memory_bytes) return std::nullopt;
  return memory;
}

SystemResources probe_system_resources() {
  SystemResources resources;
  resources.available_parallelism = affinity_processors();
  // The quota only lowers a known processor count; without an affinity result it is not consulted
  // and the parallelism stays absent.
  if (resources.available_parallelism) {
    if (const auto limit = cgroup_cpu_limit()) {
      resources.available_parallelism = std::min(*resources.available_parallelism, *limit);
    }
  }
  resources.memory = parse_meminfo(read_small_file("/proc/meminfo"));
  // Used only when meminfo gave neither value. Here freeram serves as available memory; it leaves
  // out reclaimable cache, so it can be well below MemAvailable.
  if (!resources.memory) {
    struct sysinfo info{};
    if (sysinfo(&info) == 0) {
      // The sysinfo counts are in multiples of mem_unit; a unit of zero is taken as one byte so
      // that the products do not become zero.
      const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
      SystemMemory memory;
      if (info.totalram > 0) memory.total_memory_bytes = saturating_mul(info.totalram, unit);
      if (info.freeram > 0) memory.available_memory_bytes = saturating_mul(info.freeram, unit);
      if (memory.total_memory_bytes || memory.available_memory_bytes) resources.memory = memory;
    }
  }
  return resources;
}

std::expected<PartitionTarget, CoreError> compute_partition_target(const PartitionTargetOptions& options,
                                                                   const ScanSourceIdentity& source,
                                                                   std::optional<std::uint64_t> explicit_target,
                                                                   std::optional<std::uint64_t> engine_target,
                                                                   const SystemResources& resources) {
  const std::pair<std::uint64_t, std::string_view> constants[] = {
      {options.min_default_partitions, "min_default_partitions"},
      {options.parallelism_multiplier, "parallelism_multiplier"},
      {options.file_descriptors_per_partition, "file_descriptors_per_partition"},
      {options.available_memory_bytes_per_partition, "available_memory_bytes_per_partition"},
  };
  // Checked even when an explicit target is given. The last two constants are divisors further
  // down, so zero must not get past this point.
  for (const auto& [value, name] : constants) {
    if (value == 0) return std::unexpected(partition_error(source, std::format("{} must be greater than zero", name)));
  }

  PartitionTarget target;
  target.explicit_target_partitions = explicit_target;
  target.engine_target_partitions = engine_target;
  target.resources = resources;
  target.options = options;

  // An explicit target skips every cap and leaves the cap fields empty, though the engine's count
  // and the resources are still recorded in the result.
  if (explicit_target) {
    if (*explicit_target == 0) {
      return std::unexpected(partition_error(source, "explicit target_partitions must be greater than zero"));
    }
    target.chosen_partitions = *explicit_target;
    target.source = PartitionTargetSource::ExplicitOverride;
    return target;
  }
  // Reached only without an explicit target, so an override hides a zero engine count.
  if (engine_target && *engine_target == 0) {
    return std::unexpected(
        partition_error(source, std::format("{} must be greater than zero", kEngineTargetPartitionsLabel)));
  }

  std::uint64_t count = options.min_default_partitions;
  target.source = PartitionTargetSource::StaticFallback;
  if (resources.available_parallelism) {
    if (*resources.available_parallelism == 0) {
      return std::unexpected(partition_error(source, "available_parallelism must be greater than zero"));
    }
    bool overflow = false;
    const auto product = saturating_mul(*resources.available_parallelism, options.parallelism_multiplier, &overflow);
    // The minimum raises a small product: 2 processors times 1 with a minimum of 4 gives 4. An
    // overflowing product stays at the maximum and is left to the caps below.
    count = overflow ? kMax : std::max(product, options.min_default_partitions);
    target.source = PartitionTargetSource::AvailableParallelismFallback;
  }
  if (engine_target) {
    // The caps come after the minimum and may push the count below min_default_partitions. Each
    // cap is recorded even when it does not lower the count.
    count = std::min(count, *engine_target);
    target.engine_cap = engine_target;
  }
  if (resources.file_descriptor_budget) {
    // A budget of 100 descriptors at 16 per partition allows 6 partitions. A budget below one
    // partition's share still allows one.
    const auto cap = std::max<std::uint64_t>(1, *resources.file_descriptor_budget / options.file_descriptors_per_partition);
    target.file_descriptor_cap = cap;
    count = std::min(count, cap);
  }
  if (resources.memory && resources.memory->available_memory_bytes) {
    // With 1 GiB available and 256 MiB per partition the cap is 4; with 100 MiB the division gives
    // 0 and the cap becomes 1.
    const auto cap =
        std::max<std::uint64_t>(1, *resources.memory->available_memory_bytes / options.available_memory_bytes_per_partition);
    target.memory_cap = cap;
    count = std::min(count, cap);
  }
  target.chosen_partitions = std::max<std::uint64_t>(1, count);
  return target;
}

// Reports the first zero limit it meets. An absent per-scan limit is accepted, and the prefetch
// count is not checked, so zero is allowed there.
std::expected<void, CoreError> validate_provider_scan_options(const DeltaProviderScanExecutionOptions& options) {
  auto zero = [](std::string_view option) {
    return std::unexpected(CoreError(CoreError::Config{std::format("{} must be greater than zero", option)}));
  };
  if (options.max_concurrent_file_reads_per_scan && *options.max_concurrent_file_reads_per_scan == 0) {
    return zero("max_concurrent_file_reads_per_scan");
  }
  if (options.max_concurrent_file_reads_per_partition == 0) return zero("max_concurrent_file_reads_per_partition");
  if (options.output_buffer_capacity_per_partition == 0) return zero("output_buffer_capacity_per_partition");
  return {};
}

std::expected<DeltaProviderScanExecutionOptions, CoreError> resolve_scan_execution_options(
    DeltaProviderScanExecutionOptions options, std::uint64_t target_partitions) {
  if (target_partitions == 0) {
    return std::unexpected(CoreError(CoreError::Config{"target_partitions must be greater than zero"}));
  }
  // A limit set by the caller is kept. Otherwise 4 partitions with 3 reads each give 12 for the
  // scan.
  if (!options.max_concurrent_file_reads_per_scan) {
    options.max_concurrent_file_reads_per_scan =
        std::max<std::uint64_t>(1, saturating_mul(target_partitions, options.max_concurrent_file_reads_per_partition));
  }
  // Runs after the derivation. With zero reads per partition the derived limit is 1, so the error
  // names the per-partition setting and not a value the caller never set.
  if (auto valid = validate_provider_scan_options(options); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

}  // namespace quorvel::query_engine
