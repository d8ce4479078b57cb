#pragma once
// The native asynchronous partition task: reads a partition's files in plan order, opening up to
// `prefetch` files ahead of the one it drains, and sends each batch into the partition's channel.
//
// Deadlock freedom: a partition waits for read permits only when it holds none (nothing current,
// nothing opened ahead); files opened ahead take their permits only if both are free at once and
// no other partition is waiting. So a partition holding permits never waits for more, and every
// holder progresses as long as its consumer pulls.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "query_engine/execution/native_async_reader.hpp"
#include "query_engine/execution/scheduling.hpp"

namespace quorvel::query_engine {

struct NativePartitionArgs {
  std::vector<FileTask> tasks;
  std::shared_ptr<SharedFileQueue> shared_files;  // when set, files come from here instead of `tasks`
  std::shared_ptr<DeltaScanMetrics> metrics;
  std::shared_ptr<const NativeFileReadRequest> request;
  std::shared_ptr<AsyncReadLimiter> limiter;
  std::uint64_t partition = 0;
  DynamicFilters dynamic_filters;
  std::shared_ptr<ScanChannel> sender;
  std::uint64_t prefetch = 0;
  std::shared_ptr<StopState> stop;
  std::shared_ptr<TaskTracker> tracker;  // file opens started by the task register here
};

// Runs to the end of the partition (with shared files: until no started partition has a file
// left), its first error, or the consumer's departure; ends the channel.
asio::awaitable<void> run_native_async_partition(NativePartitionArgs args);

}  // namespace quorvel::query_engine
