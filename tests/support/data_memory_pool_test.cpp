// The data pool: freed buffers of 4 KiB and more come back for the next buffer of their size
// class, resizing within a block (down to half of it) keeps the buffer, and the counters follow what
// callers hold.
#include <gtest/gtest.h>

#include <arrow/memory_pool.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>
#include <cstring>
#include <fstream>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/data_memory/data_memory_pool.hpp"

namespace support = quorvel::support;

namespace {

std::uint8_t* allocate(std::int64_t size) {
  std::uint8_t* out = nullptr;
  EXPECT_TRUE(support::data_memory_pool()->Allocate(size, &out).ok());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % arrow::kDefaultBufferAlignment, 0u);
  return out;
}

TEST(DataMemoryPool, AFreedBufferServesTheNextOfItsSizeClass) {
  auto* pool = support::data_memory_pool();
  const auto before = pool->bytes_allocated();
  auto* a = allocate(100'000);
  EXPECT_EQ(pool->bytes_allocated(), before + 100'000);
  pool->Free(a, 100'000);
  EXPECT_EQ(pool->bytes_allocated(), before);
  // 100,000 and 110,000 bytes both take a block of 65,536 + 3 x 16,384 = 114,688 bytes.
  auto* b = allocate(110'000);
  EXPECT_EQ(b, a);
  pool->Free(b, 110'000);
  support::data_memory_pool()->ReleaseUnused();
}

TEST(DataMemoryPool, ResizingKeepsTheBytesWithinAndAcrossClasses) {
  auto* pool = support::data_memory_pool();
  auto* p = allocate(70'000);
  std::memset(p, 0x5a, 70'000);
  auto* const first = p;
  ASSERT_TRUE(pool->Reallocate(70'000, 80'000, &p).ok());  // both fit its 81,920-byte block
  EXPECT_EQ(p, first);
  ASSERT_TRUE(pool->Reallocate(80'000, 300'000, &p).ok());  // past the block: moved, bytes kept
  for (int i : {0, 69'999}) EXPECT_EQ(p[i], 0x5a);
  auto* const grown = p;
  ASSERT_TRUE(pool->Reallocate(300'000, 200'000, &p).ok());  // at least half its 327,680-byte block
  EXPECT_EQ(p, grown);
  ASSERT_TRUE(pool->Reallocate(200'000, 100'000, &p).ok());  // less than half: moved to a smaller block
  EXPECT_NE(p, grown);
  EXPECT_EQ(p[69'999], 0x5a);
  ASSERT_TRUE(pool->Reallocate(100'000, 100, &p).ok());  // below the recycled sizes
  EXPECT_EQ(p[99], 0x5a);
  pool->Free(p, 100);
  support::data_memory_pool()->ReleaseUnused();
}

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(DataMemoryPool, KeptBlocksGiveTheirPagesBackWhenReleasedAndServeAgain) {
  auto* pool = support::data_memory_pool();
  support::data_memory_pool()->ReleaseUnused();
  constexpr std::int64_t kBlock = 1 << 20;
  std::vector<std::uint8_t*> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(allocate(kBlock));
    std::memset(blocks.back(), 0x5a, kBlock);
  }
  auto* const keeper = allocate(kBlock);  // still held: its region stays mapped
  const auto touched = resident_bytes();
  for (auto* b : blocks) pool->Free(b, kBlock);
  support::data_memory_pool()->ReleaseUnused();
  EXPECT_LT(resident_bytes(), touched - 48 * kBlock);  // most of the 64 MiB is no longer resident
  // A given-back block still serves its size class, its pages mapped again as zeros.
  auto* again = allocate(kBlock);
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), again), blocks.end());
  EXPECT_EQ(again[kBlock / 2], 0);
  again[kBlock - 1] = 1;
  pool->Free(again, kBlock);
  pool->Free(keeper, kBlock);
  support::data_memory_pool()->ReleaseUnused();
}

bool mapped(const void* address) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char state = 0;
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
  return mincore(start, 1, &state) == 0;  // ENOMEM: not mapped
}

TEST(DataMemoryPool, RegionsNoBlockOfWhichIsHeldAreUnmappedWhenReleased) {
  auto* pool = support::data_memory_pool();
  support::data_memory_pool()->ReleaseUnused();
  constexpr std::int64_t kBlock = 1 << 20;
  std::vector<std::uint8_t*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(allocate(kBlock));
  for (auto* b : blocks) EXPECT_TRUE(mapped(b));
  // A block still held keeps its region, and its bytes, however many of its neighbours went back.
  std::memset(blocks[0], 0x5a, kBlock);
  for (std::size_t i = 1; i < blocks.size(); ++i) pool->Free(blocks[i], kBlock);
  support::data_memory_pool()->ReleaseUnused();
  ASSERT_TRUE(mapped(blocks[0]));
  EXPECT_EQ(blocks[0][0], 0x5a);
  EXPECT_EQ(blocks[0][kBlock - 1], 0x5a);
  pool->Free(blocks[0], kBlock);
  support::data_memory_pool()->ReleaseUnused();
  for (auto* b : blocks) EXPECT_FALSE(mapped(b));
  // The pool goes on from new regions.
  auto* next = allocate(kBlock);
  next[kBlock - 1] = 1;
  pool->Free(next, kBlock);
  support::data_memory_pool()->ReleaseUnused();
}

// Threads allocate, resize and free buffers of every class (over the resident cap together, so
// blocks are also given back as they are freed) while the process forks: every child allocates
// from the pool and exits, none hangs on a lock a parent's thread held.
TEST(DataMemoryPool, ManyThreadsResizeAndFreeWhileTheProcessForks) {
  auto* pool = support::data_memory_pool();
  support::data_memory_pool()->ReleaseUnused();
  const auto before = pool->bytes_allocated();
  std::atomic<bool> failed{false};
  std::atomic<int> running{8};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      std::vector<std::pair<std::uint8_t*, std::int64_t>> live;
      for (int i = 0; i < 1000; ++i) {
        const std::int64_t size = 4096 + static_cast<std::int64_t>(random() % (3u << 20));
        std::uint8_t* p = nullptr;
        if (!pool->Allocate(size, &p).ok()) {
          failed = true;
          break;
        }
        const auto mark = static_cast<std::uint8_t>(i);
        std::memset(p, mark, static_cast<std::size_t>(std::min<std::int64_t>(size, 4096)));
        p[size - 1] = mark;
        const std::int64_t resized = 4096 + static_cast<std::int64_t>(random() % (3u << 20));
        if (!pool->Reallocate(size, resized, &p).ok()) {
          failed = true;
          break;
        }
        // The bytes kept: the first page, and the last byte when the buffer grew.
        if (p[0] != mark || (resized >= size && p[size - 1] != mark)) failed = true;
        live.emplace_back(p, resized);
        if (live.size() > 6) {
          const auto k = random() % live.size();
          pool->Free(live[k].first, live[k].second);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        }
      }
      for (auto [p, size] : live) pool->Free(p, size);
      --running;
    });
  }
  int forks = 0;
  while (running.load() > 0 && forks < 20) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a child stuck on a lock dies of SIGALRM
      std::uint8_t* p = nullptr;
      const bool ok = support::data_memory_pool()->Allocate(1 << 20, &p).ok();
      if (ok) support::data_memory_pool()->Free(p, 1 << 20);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << forks << " status " << status;
    ++forks;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GT(forks, 0);
  EXPECT_EQ(pool->bytes_allocated(), before);
  support::data_memory_pool()->ReleaseUnused();
}

TEST(DataMemoryPool, BlocksAboveTheRegionSizeStillRecycle) {
  auto* pool = support::data_memory_pool();
  constexpr std::int64_t kLarge = std::int64_t{20} << 20;
  auto* a = allocate(kLarge);
  a[kLarge - 1] = 7;
  pool->Free(a, kLarge);
  auto* b = allocate(kLarge);
  EXPECT_EQ(b, a);
  pool->Free(b, kLarge);
  support::data_memory_pool()->ReleaseUnused();
}

}  // namespace
