/*
 * Pins down how a scan chooses its partition count and read limits, from the raw machine figures
 * to the debug text that reports the outcome. The count comes from an explicit request or from the
 * processors, lowered by caps for the engine, memory and file descriptors; the read limits are
 * then resolved from that count. Machine figures are passed in as plain values, so these rules can
 * be tested on any host; only the end of the probe test reads the real one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "query_engine/execution/planning_exec.hpp"
#include "query_engine/planning/partition_target.hpp"
#include "query_engine/planning/scan_execution_options.hpp"

namespace q = quorvel::query_engine;
namespace r = quorvel::report;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const q::ScanSourceIdentity kSource{"src", "file:///t/", 3};

// Total memory is fixed at 16 GiB, since the cases vary only what is available. Without an
// available figure the whole memory block is left out, which is not the same as a block that knows
// only its total. The file descriptor budget stays unset.
q::SystemResources machine(std::optional<std::uint64_t> cpus, std::optional<std::uint64_t> available_bytes) {
  q::SystemResources res;
  res.available_parallelism = cpus;
  if (available_bytes) res.memory = q::SystemMemory{16 * 1024 * kMiB, available_bytes};
  return res;
}

TEST(PartitionTarget, RuleCases) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> explicit_count;
    std::optional<std::uint64_t> engine;
    q::SystemResources resources;
    std::uint64_t chosen;
    q::PartitionTargetSource source;
    std::optional<std::uint64_t> engine_cap;
    std::optional<std::uint64_t> memory_cap;
  };
  using S = q::PartitionTargetSource;
  // The smallest of the processor count and the caps wins. With 1536 MiB available and a cap of 6,
  // each partition is allotted 256 MiB, so 8 processors are cut to 6. 100 MiB would give 0 and is
  // raised to 1. An explicit count bypasses the caps, which are then not even reported: 5 stands
  // against an engine target of 2. With no processor count the result is 1, although memory would
  // allow 256.
  const Case cases[] = {
      {"8 cpus, engine 16, 1.5 GiB", std::nullopt, 16, machine(8, 1536 * kMiB), 6, S::AvailableParallelismFallback, 16, 6},
      {"8 cpus, engine 2", std::nullopt, 2, machine(8, std::nullopt), 2, S::AvailableParallelismFallback, 2, std::nullopt},
      {"100 MiB available", std::nullopt, 64, machine(64, 100 * kMiB), 1, S::AvailableParallelismFallback, 64, 1},
      {"no memory block", std::nullopt, 16, machine(4, std::nullopt), 4, S::AvailableParallelismFallback, 16, std::nullopt},
      {"total only", std::nullopt, 16,
       q::SystemResources{4, q::SystemMemory{8 * 1024 * kMiB, std::nullopt}, std::nullopt}, 4,
       S::AvailableParallelismFallback, 16, std::nullopt},
      {"no parallelism", std::nullopt, 16, machine(std::nullopt, 64 * 1024 * kMiB), 1, S::StaticFallback, 16, 256},
      {"explicit 5", 5, 2, machine(1, 100 * kMiB), 5, S::ExplicitOverride, std::nullopt, std::nullopt},
      {"overflowing parallelism", std::nullopt, std::nullopt, machine(kMax, std::nullopt), kMax,
       S::AvailableParallelismFallback, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = q::compute_partition_target({}, kSource, c.explicit_count, c.engine, c.resources);
    ASSERT_TRUE(target.has_value()) << c.what;
    EXPECT_EQ(target->chosen_partitions, c.chosen) << c.what;
    EXPECT_EQ(target->source, c.source) << c.what;
    EXPECT_EQ(target->engine_cap, c.engine_cap) << c.what;
    EXPECT_EQ(target->memory_cap, c.memory_cap) << c.what;
    EXPECT_FALSE(target->file_descriptor_cap.has_value()) << c.what;
  }
}

TEST(PartitionTarget, FileDescriptorBudgetCaps) {
  q::SystemResources res = machine(8, std::nullopt);
  res.file_descriptor_budget = 40;  // 40 / 16 = 2
  auto target = q::compute_partition_target({}, kSource, std::nullopt, 16, res);
  ASSERT_TRUE(target.has_value());
  // The cap of 2 is below both the 8 processors and the engine's 16, so it decides the count.
  EXPECT_EQ(target->file_descriptor_cap, 2u);
  EXPECT_EQ(target->chosen_partitions, 2u);
  res.file_descriptor_budget = 3;  // quotient 0 is raised to 1
  EXPECT_EQ(q::compute_partition_target({}, kSource, std::nullopt, 16, res)->chosen_partitions, 1u);
}

TEST(PartitionTarget, ZeroInputsFailNamingTheSource) {
  struct Case {
    q::PartitionTargetOptions options;
    std::optional<std::uint64_t> explicit_count;
    std::optional<std::uint64_t> engine;
    q::SystemResources resources;
    std::string reason;
  };
  // Both options are zero, yet the error names only the minimum, which fixes the order of the
  // checks. The case also passes an explicit count of 5, showing that the options are validated
  // even when an override would make them irrelevant.
  q::PartitionTargetOptions no_min;
  no_min.min_default_partitions = 0;
  no_min.available_memory_bytes_per_partition = 0;
  q::PartitionTargetOptions no_memory;
  no_memory.available_memory_bytes_per_partition = 0;
  // Apart from the options, each case sets a single input to zero. An absent value selects a
  // fallback or drops a cap, but a zero is an error.
  const Case cases[] = {
      {no_min, 5, 1, machine(1, 1), "min_default_partitions must be greater than zero"},
      {no_memory, std::nullopt, 1, machine(1, 1), "available_memory_bytes_per_partition must be greater than zero"},
      {{}, 0, 1, machine(1, 1), "explicit target_partitions must be greater than zero"},
      {{}, std::nullopt, 0, machine(1, 1), std::string(q::kEngineTargetPartitionsLabel) + " must be greater than zero"},
      {{}, std::nullopt, 4, machine(0, 1), "available_parallelism must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto target = q::compute_partition_target(c.options, kSource, c.explicit_count, c.engine, c.resources);
    ASSERT_FALSE(target.has_value()) << c.reason;
    const auto* e = target.error().get_if<r::CoreError::DeltaScanFileTaskPartitionPlanning>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->source_name, "src");
    EXPECT_EQ(e->snapshot_version, 3u);
  }
}

TEST(ScanExecutionOptions, ValidationAndResolution) {
  q::DeltaProviderScanExecutionOptions defaults;
  EXPECT_EQ(defaults.reader_backend, r::ReaderBackend::NativeAsync);
  EXPECT_FALSE(defaults.max_concurrent_file_reads_per_scan.has_value());
  EXPECT_EQ(defaults.max_concurrent_file_reads_per_partition, 3u);
  EXPECT_EQ(defaults.output_buffer_capacity_per_partition, 1u);
  EXPECT_EQ(defaults.native_async_prefetch_file_count_per_partition, 2u);

  // An unset scan limit is the limit per partition times the partition count: 3 * 6 = 18. A limit
  // that is set, like the 5 below, is not scaled.
  EXPECT_EQ(q::resolve_scan_execution_options(defaults, 6)->max_concurrent_file_reads_per_scan, 18u);
  auto set = defaults;
  set.max_concurrent_file_reads_per_scan = 5;
  EXPECT_EQ(q::resolve_scan_execution_options(set, 6)->max_concurrent_file_reads_per_scan, 5u);
  auto huge = defaults;
  huge.max_concurrent_file_reads_per_partition = kMax;
  // The product would overflow 64 bits, so it stops at the maximum instead of wrapping round to a
  // small limit.
  EXPECT_EQ(q::resolve_scan_execution_options(huge, 6)->max_concurrent_file_reads_per_scan, kMax);

  auto prefetch = defaults;
  // Zero is a legal prefetch count, unlike the other limits, which are refused at zero below.
  prefetch.native_async_prefetch_file_count_per_partition = 0;
  EXPECT_TRUE(q::validate_provider_scan_options(prefetch).has_value());

  struct Case {
    q::DeltaProviderScanExecutionOptions options;
    std::uint64_t target;
    std::string message;
  };
  auto scan_zero = defaults;
  scan_zero.max_concurrent_file_reads_per_scan = 0;
  // A second zero in the same options shows that the scan limit is checked before the buffer
  // capacity.
  scan_zero.output_buffer_capacity_per_partition = 0;
  auto partition_zero = defaults;
  partition_zero.max_concurrent_file_reads_per_partition = 0;
  auto buffer_zero = defaults;
  buffer_zero.output_buffer_capacity_per_partition = 0;
  const Case cases[] = {
      {scan_zero, 1, "max_concurrent_file_reads_per_scan must be greater than zero"},
      // The scan limit resolves to 1, then validation refuses the partition limit.
      {partition_zero, 6, "max_concurrent_file_reads_per_partition must be greater than zero"},
      {buffer_zero, 1, "output_buffer_capacity_per_partition must be greater than zero"},
      {defaults, 0, "target_partitions must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto resolved = q::resolve_scan_execution_options(c.options, c.target);
    ASSERT_FALSE(resolved.has_value()) << c.message;
    EXPECT_EQ(resolved.error().kind(), "config");
    EXPECT_EQ(resolved.error().display(), "configuration error: " + c.message);
  }
}

TEST(SystemProbe, ParsesMeminfoAndCpuQuotas) {
  // The kB figures are multiplied by 1024, and MemFree is not used in place of MemAvailable.
  const auto memory = q::parse_meminfo("MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    1536 kB\n");
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->total_memory_bytes, 16384000ull * 1024);
  EXPECT_EQ(memory->available_memory_bytes, 1536ull * 1024);
  // A total of zero is treated as no reading at all, while a missing MemAvailable below still
  // yields the total.
  EXPECT_FALSE(q::parse_meminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n").has_value());
  EXPECT_FALSE(q::parse_meminfo("").has_value());
  const auto total_only = q::parse_meminfo("MemTotal: 10 kB\n");
  ASSERT_TRUE(total_only.has_value());
  EXPECT_FALSE(total_only->available_memory_bytes.has_value());

  // The text is a quota followed by its period, and "max" means no quota. The quotient is rounded
  // up, so 5000 / 100000 still allows 1 processor rather than 0.
  EXPECT_EQ(q::cpu_quota_limit("max 100000\n"), std::nullopt);
  EXPECT_EQ(q::cpu_quota_limit("150000 100000\n"), 2u);  // 1.5 processors round up
  EXPECT_EQ(q::cpu_quota_limit("200000 100000"), 2u);
  EXPECT_EQ(q::cpu_quota_limit("5000 100000"), 1u);
  EXPECT_EQ(q::cpu_quota_limit("garbage"), std::nullopt);
  // In the older form the quota and period are separate numbers, and -1 stands for no quota.
  EXPECT_EQ(q::cpu_quota_limit_v1(-1, 100000), std::nullopt);
  EXPECT_EQ(q::cpu_quota_limit_v1(300000, 100000), 3u);

  const auto probed = q::probe_system_resources();
  ASSERT_TRUE(probed.available_parallelism.has_value());
  EXPECT_GE(*probed.available_parallelism, 1u);
  // A quota may lower the figure below the hardware count. hardware_concurrency() may return 0
  // when it cannot tell, so the bound is kept at 1 or more.
  EXPECT_LE(*probed.available_parallelism, std::max(1u, std::thread::hardware_concurrency()));
  ASSERT_TRUE(probed.memory.has_value());
  EXPECT_TRUE(probed.memory->available_memory_bytes.has_value());
  // Probing leaves the budget unset, so no file descriptor cap arises unless a caller supplies
  // one.
  EXPECT_FALSE(probed.file_descriptor_budget.has_value());
}

}  // namespace

namespace quorvel::query_engine {
namespace {

TEST(ScanNodeDebug, RenderingsNameEveryFieldInOrder) {
  EXPECT_EQ(debug_name(ReaderBackend::OfficialKernel), "OfficialKernel");
  EXPECT_EQ(debug_name(ReaderBackend::NativeAsync), "NativeAsync");
  DeltaProviderScanExecutionOptions options;
  EXPECT_EQ(debug_string(options),
            "DeltaProviderScanExecutionOptions { reader_backend: NativeAsync, max_concurrent_file_reads_per_scan: None, "
            "max_concurrent_file_reads_per_partition: 3, output_buffer_capacity_per_partition: 1, "
            "native_async_prefetch_file_count_per_partition: 2 }");
  options.reader_backend = ReaderBackend::OfficialKernel;
  options.max_concurrent_file_reads_per_scan = 12;
  DeltaScanState state;
  // The quote inside the name checks that strings are escaped in the rendering.
  state.source_name = "so\"urce";
  state.snapshot_version = 7;
  state.scan_projection = std::vector<std::uint64_t>{0, 2};
  state.pushed_filter_count = 1;
  PartitionTarget target;
  // The target of 4 and the partition count of 3 passed below differ on purpose, so swapping them
  // would change the text.
  target.chosen_partitions = 4;
  target.source = PartitionTargetSource::ExplicitOverride;
  EXPECT_EQ(planning_exec_debug_string(state, target, 3, options, 2),
            "DeltaScanPlanningExec { source_name: \"so\\\"urce\", snapshot_version: 7, scan_projection: Some([0, 2]), "
            "partition_target: 4, partition_target_source: ExplicitOverride, partition_count: 3, execution_options: "
            "DeltaProviderScanExecutionOptions { reader_backend: OfficialKernel, max_concurrent_file_reads_per_scan: Some(12), "
            "max_concurrent_file_reads_per_partition: 3, output_buffer_capacity_per_partition: 1, "
            "native_async_prefetch_file_count_per_partition: 2 }, pushed_filter_count: 1, dynamic_filter_count: 2 }");
  // An absent projection is rendered as None, distinct from a list of column indexes inside Some.
  state.scan_projection.reset();
  EXPECT_NE(planning_exec_debug_string(state, target, 3, options, 0).find("scan_projection: None,"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::query_engine
