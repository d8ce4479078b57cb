#include "support/c_allocator.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::support {
namespace {

std::int64_t free_bytes_in_arenas() { return static_cast<std::int64_t>(mallinfo2().fordblks); }

// What a session's threads do: allocate small and large buffers (up to 12 MiB), keep some a while,
// free everything and end. Afterwards their arenas keep little free memory: with glibc's dynamic
// thresholds, eight such threads left 60-80 MiB behind.
TEST(CAllocator, ArenasOfEndedThreadsKeepLittleFreeMemory) {
  keep_c_allocator_returning_memory();
  const auto before = free_bytes_in_arenas();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::mt19937 random(t);
      std::vector<void*> live;
      for (int i = 0; i < 400; ++i) {
        const std::size_t size = random() % 4 == 0 ? (64u << 10) + random() % (12u << 20) : 16 + random() % 4096;
        void* p = std::malloc(size);
        if (!p) continue;
        std::memset(p, 1, size);
        live.push_back(p);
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
  EXPECT_LT(free_bytes_in_arenas() - before, std::int64_t{8} << 20);
}

}  // namespace
}  // namespace quorvel::support
