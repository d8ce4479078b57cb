/*
 * Tests the synchronous and asynchronous limiters that cap concurrent file reads per scan and per
 * partition. The cases cover how the scan-wide limit is derived, how a blocked acquire is stopped,
 * and that permits are given back exactly once, also after a failed acquire.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "query_engine/execution/read_limiter.hpp"

namespace quorvel::query_engine {
namespace {

DeltaProviderScanExecutionOptions options(std::optional<std::uint64_t> scan, std::uint64_t partition) {
  DeltaProviderScanExecutionOptions o;
  o.max_concurrent_file_reads_per_scan = scan;
  o.max_concurrent_file_reads_per_partition = partition;
  return o;
}

TEST(ReadLimiter, ScanWideLimitResolvesFromPartitions) {
  // Without an explicit scan limit it is partitions times the per-partition limit: 4 * 3 = 12.
  // Zero partitions would give 0, so the result is raised to 1. An explicit 5 stays 5, although
  // the product is 12.
  EXPECT_EQ(SyncReadLimiter(options({}, 3), 4).options().max_concurrent_file_reads_per_scan, 12u);
  EXPECT_EQ(AsyncReadLimiter(options({}, 3), 0).options().max_concurrent_file_reads_per_scan, 1u);
  EXPECT_EQ(SyncReadLimiter(options(5, 3), 4).options().max_concurrent_file_reads_per_scan, 5u);
}

TEST(ReadLimiter, SyncSlotsRespectBothLimitsAndReleaseOnce) {
  auto limiter = std::make_shared<SyncReadLimiter>(options(2, 5), 2);
  auto a = limiter->acquire(0);
  auto b = limiter->acquire(1);
  StopState stop;
  std::thread waiter([&] {
    // Partition 0 holds one of its five slots, so only the scan-wide limit, used up by a and b,
    // can block here.
    auto c = limiter->acquire(0, &stop);  // the scan-wide limit (2) governs
    EXPECT_FALSE(c.has_value());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Set before wake_all, so that the woken thread finds the flag and gives up instead of waiting
  // again.
  stop.stopped = true;
  limiter->wake_all();
  waiter.join();
  a->release();
  a->release();  // given back once only
  auto c = limiter->acquire(0);
  ASSERT_TRUE(c.has_value());
  StopState stop2;
  // After one release, b and c fill both slots, so this call must wait until stopped. Had the
  // second release counted too, a slot would be free and the acquire would succeed.
  std::thread blocked([&] { EXPECT_FALSE(limiter->acquire(1, &stop2).has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop2.stopped = true;
  limiter->wake_all();
  blocked.join();
}

TEST(ReadLimiter, OutOfRangePartitions) {
  SyncReadLimiter sync(options({}, 3), 5);
  // Five partitions are numbered 0 to 4, so 5 is the first invalid one.
  EXPECT_EQ(sync.check_partition(5).error().display(), "configuration error: sync read limiter partition 5 is out of range for 5 partitions");
  AsyncReadLimiter async(options({}, 3), 5);
  EXPECT_EQ(async.check_partition(5).error().display(), "configuration error: async read limiter partition 5 is out of range for 5 partitions");
}

TEST(ReadLimiter, AsyncAcquireOutOfRangeGivesTheScanPermitBack) {
  asio::io_context io;
  auto limiter = std::make_shared<AsyncReadLimiter>(options(1, 1), 2);
  auto failed = asio::co_spawn(io, limiter->acquire(2, nullptr), asio::use_future);
  // Runs the coroutine on this thread; calling get() on the future before this would block
  // forever.
  io.run();
  ASSERT_FALSE(failed.get().has_value());
  // An io_context that ran out of work is stopped, and run() returns at once until it is
  // restarted.
  io.restart();
  auto ok = asio::co_spawn(io, limiter->acquire(1, nullptr), asio::use_future);
  io.run();
  auto permits = ok.get();
  ASSERT_TRUE(permits.has_value());
  // The scan has a single permit. That the second acquire got it shows the failed one returned it;
  // that none is left shows it was not returned twice.
  EXPECT_FALSE(static_cast<bool>(limiter->try_acquire_scan()));  // held by `permits`
}

}  // namespace
}  // namespace quorvel::query_engine
