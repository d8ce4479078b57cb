// The block pool: no block comes from the C allocator, a kept block serves the next of its class,
// and what the pool keeps goes back once the last use of the process ends.
#include "support/block_pool.hpp"

#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace quorvel::support {
namespace {

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// glibc's own counters: bytes it mapped for large blocks and bytes its arenas hold.
std::int64_t c_allocator_bytes() {
  const auto info = mallinfo2();
  return static_cast<std::int64_t>(info.hblkhd + info.arena);
}

TEST(BlockPool, BlocksOfEverySizeComeFromOutsideTheCAllocator) {
  const auto before = c_allocator_bytes();
  std::vector<std::uint8_t*> blocks;
  for (std::size_t size : {std::size_t{4096}, std::size_t{100'000}, std::size_t{3} << 20, std::size_t{9} << 20,
                           std::size_t{40} << 20, std::size_t{300} << 20}) {
    auto* block = allocate_pooled_block(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kPooledAlignment, 0u);
    EXPECT_GE(pooled_block_size(block), size);
    std::memset(block, 0x5a, size);
    blocks.push_back(block);
  }
  // The pool's own bookkeeping may take a little from the C allocator, never the blocks.
  EXPECT_LT(c_allocator_bytes() - before, std::int64_t{1} << 20);
  for (auto* block : blocks) free_pooled_block(block);
  release_idle_pooled_blocks();
}

TEST(BlockPool, AFreedBlockServesTheNextOfItsClassAndMappedOnesToo) {
  for (std::size_t size : {std::size_t{100'000}, std::size_t{20} << 20}) {
    auto* a = allocate_pooled_block(size);
    a[size - 1] = 7;
    free_pooled_block(a);
    auto* b = allocate_pooled_block(size - 100);
    EXPECT_EQ(b, a) << size;
    free_pooled_block(b);
  }
  release_idle_pooled_blocks();
}

TEST(BlockPool, KeptBlocksStayUntilTheLastUseEnds) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  auto first = std::make_unique<DataMemoryUse>();
  DataMemoryUse second(*first);
  std::vector<std::uint8_t*> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(allocate_pooled_block(kBlock));
    std::memset(blocks.back(), 0x5a, kBlock);
  }
  const auto touched = resident_bytes();
  for (auto* b : blocks) free_pooled_block(b);
  first.reset();
  // One use is left: the freed blocks stay resident for the next buffers.
  EXPECT_GT(resident_bytes(), touched - 8 * static_cast<std::int64_t>(kBlock));
  DataMemoryUse moved(std::move(second));
  {
    DataMemoryUse copy;
    copy = moved;
  }
  EXPECT_GT(resident_bytes(), touched - 8 * static_cast<std::int64_t>(kBlock));
  { DataMemoryUse last(std::move(moved)); }
  EXPECT_LT(resident_bytes(), touched - 48 * static_cast<std::int64_t>(kBlock));
}

TEST(BlockPool, PooledVectorsTakeLargeBuffersFromThePool) {
  std::vector<std::uint8_t, PooledAllocator<std::uint8_t>> small(100, 1);
  std::vector<std::size_t, PooledAllocator<std::size_t>> large(1 << 20, 2);
  const auto before = c_allocator_bytes();
  large.resize(large.size() * 3, 3);
  EXPECT_LT(c_allocator_bytes() - before, std::int64_t{1} << 20);
  EXPECT_EQ(large[0], 2u);
  EXPECT_EQ(large.back(), 3u);
  EXPECT_GE(pooled_block_size(reinterpret_cast<const std::uint8_t*>(large.data())), large.size() * sizeof(std::size_t));
  EXPECT_EQ(small[99], 1);
}

}  // namespace
}  // namespace quorvel::support
