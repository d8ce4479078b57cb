#pragma once
// Caps on concurrent file reads, scan-wide and per scan partition. The library reader waits for a
// slot by blocking its thread; the native reader waits for two permits (scan first, then its
// partition's) without blocking one.
#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "query_engine/execution/async_primitives.hpp"
#include "query_engine/planning/scan_execution_options.hpp"
#include "report/core_error.hpp"

namespace quorvel::query_engine {

// The options with the scan-wide limit filled in when unset: partitions x per-partition limit
// (saturating), at least 1.
DeltaProviderScanExecutionOptions resolve_read_limits(DeltaProviderScanExecutionOptions options,
                                                      std::uint64_t partition_count);

class SyncReadLimiter;

// One held read slot; given back once, when released or dropped.
class SyncReadSlot {
 public:
  SyncReadSlot(std::shared_ptr<SyncReadLimiter> limiter, std::uint64_t partition)
      : limiter_(std::move(limiter)), partition_(partition) {}
  SyncReadSlot(SyncReadSlot&&) noexcept = default;
  SyncReadSlot& operator=(SyncReadSlot&&) noexcept = delete;
  ~SyncReadSlot() { release(); }
  void release();

 private:
  std::shared_ptr<SyncReadLimiter> limiter_;
  std::uint64_t partition_;
};

class SyncReadLimiter : public std::enable_shared_from_this<SyncReadLimiter> {
 public:
  SyncReadLimiter(const DeltaProviderScanExecutionOptions& options, std::uint64_t partition_count);
  const DeltaProviderScanExecutionOptions& options() const noexcept { return options_; }
  std::expected<void, report::CoreError> check_partition(std::uint64_t partition) const;
  // Blocks until a slot is free; none when `stop` was raised meanwhile (see wake_all).
  std::optional<SyncReadSlot> acquire(std::uint64_t partition, const StopState* stop = nullptr);
  // Wakes every waiter so it can see a raised stop flag.
  void wake_all();

 private:
  friend class SyncReadSlot;
  void release(std::uint64_t partition);
  DeltaProviderScanExecutionOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::uint64_t> partition_reads_;
  std::uint64_t total_reads_ = 0;
};

struct ReadPermits {
  SemaphorePermit partition;
  SemaphorePermit scan;
};

class AsyncReadLimiter {
 public:
  AsyncReadLimiter(const DeltaProviderScanExecutionOptions& options, std::uint64_t partition_count);
  const DeltaProviderScanExecutionOptions& options() const noexcept { return options_; }
  std::uint64_t partition_count() const noexcept { return partition_permits_.size(); }
  std::expected<void, report::CoreError> check_partition(std::uint64_t partition) const;
  // The scan-wide permit, then the partition's. Fails (holding nothing) when a semaphore is closed,
  // the partition is out of range, or `stop` cancelled the wait (reported as closed).
  asio::awaitable<std::expected<ReadPermits, report::CoreError>> acquire(std::uint64_t partition,
                                                                       std::shared_ptr<StopState> stop);
  // Without waiting: a permit when one is free and nobody waits for it, else empty.
  SemaphorePermit try_acquire_scan() { return scan_permits_->try_acquire(); }
  SemaphorePermit try_acquire_partition(std::uint64_t partition) {
    return partition < partition_permits_.size() ? partition_permits_[partition]->try_acquire() : SemaphorePermit();
  }
  // Cancels the waits registered under `stop`.
  void cancel(const StopState* stop);

 private:
  DeltaProviderScanExecutionOptions options_;
  std::vector<std::shared_ptr<AsyncSemaphore>> partition_permits_;
  std::shared_ptr<AsyncSemaphore> scan_permits_;
};

std::vector<std::shared_ptr<AsyncSemaphore>> new_read_limiter_slots(std::uint64_t first, std::uint64_t end,
                                                                    std::uint64_t permits);

}  // namespace quorvel::query_engine
