#pragma once
// The five settings a Delta scan runs with (defaults as the session gives them). Scan planning
// resolves the scan-wide read limit against the partition target before execution.
#include <cstdint>
#include <optional>

#include "report/vocabulary.hpp"

namespace quorvel::query_engine {

using report::ReaderBackend;

struct DeltaProviderScanExecutionOptions {
  ReaderBackend reader_backend = ReaderBackend::NativeAsync;
  std::optional<std::uint64_t> max_concurrent_file_reads_per_scan;
  std::uint64_t max_concurrent_file_reads_per_partition = 3;
  std::uint64_t output_buffer_capacity_per_partition = 1;
  std::uint64_t native_async_prefetch_file_count_per_partition = 2;
  friend bool operator==(const DeltaProviderScanExecutionOptions&, const DeltaProviderScanExecutionOptions&) = default;
};

}  // namespace quorvel::query_engine
