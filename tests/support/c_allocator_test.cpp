#include "support/c_allocator.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <random>
#include <thread>
#include <vector>

namespace quorvel::support {
namespace {

std::int64_t free_bytes_in_arenas() { return static_cast<std::int64_t>(mallinfo2().fordblks); }

// What a session's threads do, `count` at once: allocate small and large buffers (up to 12 MiB),
// keep some a while, free everything and end.
void run_session_like_threads(unsigned count, unsigned seed) {
  std::barrier all_allocating(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t) {
    threads.emplace_back([t, seed, &all_allocating] {
      std::mt19937 random(t + seed);
      std::vector<void*> live;
      for (int i = 0; i < 200; ++i) {
        const std::size_t size = random() % 4 == 0 ? (64u << 10) + random() % (12u << 20) : 16 + random() % 4096;
        void* p = std::malloc(size);
        if (!p) continue;
        std::memset(p, 1, size);
        live.push_back(p);
        if (i == 0) all_allocating.arrive_and_wait();  // every thread holds memory at once
        if (live.size() > 20) {
          const auto k = random() % live.size();
          std::free(live[k]);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        }
      }
      for (void* p : live) std::free(p);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Each case runs in a process of its own: glibc's choices, and ours, are made once per process.
class CAllocator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer its allocator serves malloc, not glibc's arenas";
#endif
  }
};

// However many threads run at once, and however many rounds of them, they share a few arenas: what
// the arenas keep free is bounded by their count. Without the cap, 32 such threads made 32 arenas.
TEST_F(CAllocator, ThreadsShareAFewArenasWhenCappedFirst) {
  EXPECT_EXIT(
      {
        cap_c_allocator_arenas();
        int worst = 0;
        for (unsigned round = 0; round < 3; ++round) {
          run_session_like_threads(32, 100 * round);
          worst = std::max(worst, c_allocator_arena_count());
        }
        std::fprintf(stderr, "arenas: %d\n", worst);
        std::_Exit(worst >= 1 && worst <= 1 + kMaxArenas ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process that ran many threads before its first session can no longer have its arenas capped;
// the ended threads' arenas still keep little free memory. With glibc's raised thresholds, eight
// such threads left 60-80 MiB behind.
TEST_F(CAllocator, ArenasOfEndedThreadsKeepLittleFreeMemoryWhenTooLateForACap) {
  EXPECT_EXIT(
      {
        // A host's own threads, each with an arena, alive when the first session starts.
        std::latch started(16);
        std::latch done(1);
        std::vector<std::thread> host;
        for (int i = 0; i < 16; ++i) {
          host.emplace_back([&] {
            auto* volatile p = static_cast<char*>(std::malloc(100000));  // kept: an arena of its own
            if (p) p[0] = 1;
            started.count_down();
            done.wait();
            std::free(p);
          });
        }
        started.wait();
        const int arenas = c_allocator_arena_count();
        cap_c_allocator_arenas();
        const auto before = free_bytes_in_arenas();
        run_session_like_threads(8, 0);
        const auto kept = free_bytes_in_arenas() - before;
        done.count_down();
        for (auto& thread : host) thread.join();
        std::fprintf(stderr, "arenas before: %d, kept free: %lld bytes\n", arenas, static_cast<long long>(kept));
        std::_Exit(arenas > kArenasBeforeGlibcSettles && kept < (std::int64_t{8} << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::support
