#pragma once
// The five settings a Delta scan runs with; defined with the partition target, which resolves them.
// Their debug renderings name the values as the scan node's diagnostics show them.
#include <format>
#include <string>
#include <string_view>

#include "query_engine/planning/partition_target.hpp"

namespace quorvel::query_engine {

// "OfficialKernel" or "NativeAsync".
constexpr std::string_view debug_name(ReaderBackend backend) noexcept {
  return backend == ReaderBackend::OfficialKernel ? "OfficialKernel" : "NativeAsync";
}

// "DeltaProviderScanExecutionOptions { reader_backend: NativeAsync, max_concurrent_file_reads_per_scan: Some(12), ... }"
inline std::string debug_string(const DeltaProviderScanExecutionOptions& o) {
  const auto per_scan = o.max_concurrent_file_reads_per_scan
                            ? std::format("Some({})", *o.max_concurrent_file_reads_per_scan)
                            : std::string("None");
  return std::format(
      "DeltaProviderScanExecutionOptions {{ reader_backend: {}, max_concurrent_file_reads_per_scan: {}, "
      "max_concurrent_file_reads_per_partition: {}, output_buffer_capacity_per_partition: {}, "
      "native_async_prefetch_file_count_per_partition: {} }}",
      debug_name(o.reader_backend), per_scan, o.max_concurrent_file_reads_per_partition, o.output_buffer_capacity_per_partition,
      o.native_async_prefetch_file_count_per_partition);
}

}  // namespace quorvel::query_engine
