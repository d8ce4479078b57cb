/*
 * Counts file reads in flight against a scan-wide and a per-partition limit, in a blocking and an
 * awaiting form. Both constructors settle the scan-wide limit through resolve_read_limits, so
 * later code dereferences that optional without a test. The blocking form keeps plain counters
 * under one mutex and hands out slots that call back into release. The awaiting form keeps a
 * semaphore per partition and one for the scan, and hands out both permits together.
 */
#include "query_engine/execution/read_limiter.hpp"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace quorvel::query_engine {
namespace {

report::CoreError config(std::string message) { return report::CoreError(report::CoreError::Config{std::move(message)}); }

// Semaphores hold at most 2^61 - 1 permits; larger limits are capped (they cannot bind anyway).
std::uint64_t cap(std::uint64_t n) { return std::min(n, AsyncSemaphore::kMaxPermits); }

}  // namespace

DeltaProviderScanExecutionOptions resolve_read_limits(DeltaProviderScanExecutionOptions options,
                                                      std::uint64_t partition_count) {
  if (!options.max_concurrent_file_reads_per_scan) {
    std::uint64_t product = 0;
    // On overflow the builtin leaves a wrapped product, which could be a tiny limit, so the
    // maximum replaces it.
    if (__builtin_mul_overflow(partition_count, options.max_concurrent_file_reads_per_partition, &product)) {
      product = std::numeric_limits<std::uint64_t>::max();
    }
    // 4 partitions with a limit of 3 give 12; 0 partitions give 0, raised to 1. A limit the caller
    // set is kept as it is.
    options.max_concurrent_file_reads_per_scan = product == 0 ? 1 : product;
  }
  return options;
}

void SyncReadSlot::release() {
  // Moving the pointer out leaves limiter_ null, so a second call, or the destructor after an
  // explicit release or a move, does nothing.
  if (auto limiter = std::move(limiter_)) limiter->release(partition_);
}

SyncReadLimiter::SyncReadLimiter(const DeltaProviderScanExecutionOptions& options, std::uint64_t partition_count)
    : options_(resolve_read_limits(options, partition_count)), partition_reads_(partition_count, 0) {}

std::expected<void, report::CoreError> SyncReadLimiter::check_partition(std::uint64_t partition) const {
  std::lock_guard lock(mutex_);
  if (partition < partition_reads_.size()) return {};
  return std::unexpected(config("sync read limiter partition " + std::to_string(partition) + " is out of range for " +
                                std::to_string(partition_reads_.size()) + " partitions"));
}

// Run check_partition first: the wait reads the counter with at(), which throws when the partition
// is out of range. The limiter must be owned by a shared_ptr, since the slot shares ownership of
// it.
std::optional<SyncReadSlot> SyncReadLimiter::acquire(std::uint64_t partition, const StopState* stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t scan_limit = *options_.max_concurrent_file_reads_per_scan;
  // Both limits are tested together, so a waiter holds neither count while it sleeps. With a scan
  // limit of 4 and a partition limit of 2, a partition already at 2 waits while another may take
  // the fourth slot.
  released_.wait(lock, [&] {
    return (stop && stop->is_stopped()) ||
           (total_reads_ < scan_limit && partition_reads_.at(partition) < options_.max_concurrent_file_reads_per_partition);
  });
  // A raised stop wins even over a free slot, and leaves before the counters change, so there is
  // nothing to give back.
  if (stop && stop->is_stopped()) return std::nullopt;
  ++total_reads_;
  ++partition_reads_[partition];
  return std::optional<SyncReadSlot>(std::in_place, shared_from_this(), partition);
}

void SyncReadLimiter::release(std::uint64_t partition) {
  {
    std::lock_guard lock(mutex_);
    if (total_reads_ > 0) --total_reads_;
    if (partition < partition_reads_.size() && partition_reads_[partition] > 0) --partition_reads_[partition];
  }
  // Waiters differ in their partition: waking just one could pick a thread whose partition is
  // still full and leave one that could run asleep.
  released_.notify_all();
}

// Raise the stop flag before this call. A waiter that tested the flag too early holds the mutex
// until it sleeps, so passing through the mutex first keeps it from missing the notification.
void SyncReadLimiter::wake_all() {
  { std::lock_guard lock(mutex_); }
  released_.notify_all();
}

std::vector<std::shared_ptr<AsyncSemaphore>> new_read_limiter_slots(std::uint64_t first, std::uint64_t end,
                                                                    std::uint64_t permits) {
  std::vector<std::shared_ptr<AsyncSemaphore>> out;
  for (std::uint64_t i = first; i < end; ++i) out.push_back(std::make_shared<AsyncSemaphore>(cap(permits)));
  return out;
}

AsyncReadLimiter::AsyncReadLimiter(const DeltaProviderScanExecutionOptions& options, std::uint64_t partition_count)
    : options_(resolve_read_limits(options, partition_count)),
      partition_permits_(new_read_limiter_slots(0, partition_count, options_.max_concurrent_file_reads_per_partition)),
      scan_permits_(std::make_shared<AsyncSemaphore>(cap(*options_.max_concurrent_file_reads_per_scan))) {}

std::expected<void, report::CoreError> AsyncReadLimiter::check_partition(std::uint64_t partition) const {
  if (partition < partition_permits_.size()) return {};
  return std::unexpected(config("async read limiter partition " + std::to_string(partition) + " is out of range for " +
                                std::to_string(partition_permits_.size()) + " partitions"));
}

asio::awaitable<std::expected<ReadPermits, report::CoreError>> AsyncReadLimiter::acquire(std::uint64_t partition,
                                                                                       std::shared_ptr<StopState> stop) {
  if (!co_await scan_permits_->async_acquire(stop, asio::use_awaitable)) {
    co_return std::unexpected(config("async read limiter scan permits are closed"));
  }
  // Adopting at once gives the permit an owner, so the failing returns below hand it back.
  SemaphorePermit scan = scan_permits_->adopt();
  // This must precede the indexing below, which is unchecked.
  if (auto ok = check_partition(partition); !ok) co_return std::unexpected(std::move(ok.error()));
  auto& sem = partition_permits_[partition];
  if (!co_await sem->async_acquire(stop, asio::use_awaitable)) {
    co_return std::unexpected(config("async read limiter partition " + std::to_string(partition) + " permits are closed"));
  }
  co_return ReadPermits{sem->adopt(), std::move(scan)};
}

// A waiter may be queued at the scan semaphore or at its partition's, so both kinds are cancelled.
void AsyncReadLimiter::cancel(const StopState* stop) {
  scan_permits_->cancel(stop);
  for (auto& s : partition_permits_) s->cancel(stop);
}

}  // namespace quorvel::query_engine
