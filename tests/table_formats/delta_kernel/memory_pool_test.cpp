// The table-data pool: freed buffers of 4 KiB and more come back for the next buffer of their size
// class, resizing within a block (down to half of it) keeps the buffer, and the counters follow what
// callers hold.
#include <gtest/gtest.h>

#include <arrow/memory_pool.h>

#include <cstring>

#include "table_formats/delta/kernel/memory_pool.hpp"

namespace dk = quorvel::delta::kernel;

namespace {

std::uint8_t* allocate(std::int64_t size) {
  std::uint8_t* out = nullptr;
  EXPECT_TRUE(dk::data_memory_pool()->Allocate(size, &out).ok());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % arrow::kDefaultBufferAlignment, 0u);
  return out;
}

TEST(DataMemoryPool, AFreedBufferServesTheNextOfItsSizeClass) {
  auto* pool = dk::data_memory_pool();
  const auto before = pool->bytes_allocated();
  auto* a = allocate(100'000);
  EXPECT_EQ(pool->bytes_allocated(), before + 100'000);
  pool->Free(a, 100'000);
  EXPECT_EQ(pool->bytes_allocated(), before);
  // 100,000 and 110,000 bytes both take a block of 65,536 + 3 x 16,384 = 114,688 bytes.
  auto* b = allocate(110'000);
  EXPECT_EQ(b, a);
  pool->Free(b, 110'000);
  dk::release_unused_data_memory();
}

TEST(DataMemoryPool, ResizingKeepsTheBytesWithinAndAcrossClasses) {
  auto* pool = dk::data_memory_pool();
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
  dk::release_unused_data_memory();
}

}  // namespace
