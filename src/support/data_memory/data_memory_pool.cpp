/*
 * An Arrow memory pool that sends each request, by size and alignment, to the block pool or to
 * Arrow's default pool, and counts both in one set of statistics. Nothing records where a buffer
 * came from: Free and Reallocate work it out again from the size and alignment passed, so these
 * must match the buffer's last allocation or resize.
 */
#include "support/data_memory/data_memory_pool.hpp"

#include <arrow/memory_pool.h>
#include <arrow/status.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/block_pool.hpp"

namespace quorvel::support {
namespace {

class DataMemoryPool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    if (!pooled(size, alignment)) {
      ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
    } else {
      *out = allocate_pooled_block(static_cast<std::size_t>(size));
      if (*out == nullptr) return arrow::Status::OutOfMemory("allocation of ", size, " bytes failed");
    }
    // Counts the bytes asked for, not the block's full size, and only once the allocation has
    // succeeded.
    stats_.DidAllocateBytes(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    const bool was_pooled = pooled(old_size, alignment);
    const bool is_pooled = pooled(new_size, alignment);
    if (!was_pooled && !is_pooled) {
      ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
      stats_.DidReallocateBytes(old_size, new_size);
      return arrow::Status::OK();
    }
    if (was_pooled && is_pooled) {
      const auto held = static_cast<std::int64_t>(pooled_block_size(*ptr));
      // In a block holding 16384 bytes, new sizes from 8192 to 16384 keep the pointer; 8191 moves
      // to a new block, so a shrunken buffer does not pin a large one.
      if (new_size <= held && 2 * new_size >= held) {
        stats_.DidReallocateBytes(old_size, new_size);
        return arrow::Status::OK();
      }
    }
    // The old buffer is freed only after the copy, so a failed allocation leaves *ptr and its
    // contents intact. Allocate and Free do the counting here, and may each use a different
    // allocator.
    std::uint8_t* moved = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
    std::memcpy(moved, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = moved;
    return arrow::Status::OK();
  }

  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    stats_.DidFreeBytes(size);
    if (!pooled(size, alignment)) return base_->Free(buffer, size, alignment);
    free_pooled_block(buffer);
  }

  void ReleaseUnused() override {
    release_idle_pooled_blocks();
    base_->ReleaseUnused();
  }

  std::int64_t bytes_allocated() const override { return stats_.bytes_allocated(); }
  std::int64_t max_memory() const override { return stats_.max_memory(); }
  std::int64_t total_bytes_allocated() const override { return stats_.total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return stats_.num_allocations(); }
  std::string backend_name() const override { return "recycling blocks and " + base_->backend_name(); }

 private:
  static bool pooled(std::int64_t size, std::int64_t alignment) {
    // 4096 bytes at alignment 64 are pooled; 4095 bytes, or alignment 128, go to base_.
    return size >= static_cast<std::int64_t>(kPooledBlockMin) && alignment <= static_cast<std::int64_t>(kPooledAlignment);
  }

  arrow::MemoryPool* base_ = arrow::default_memory_pool();  // small buffers: many, and fast there
  arrow::internal::MemoryPoolStats stats_;
};

}  // namespace

arrow::MemoryPool* data_memory_pool() {
  // Never destroyed: buffers may still be freed while the process's statics are torn down.
  static DataMemoryPool& pool = *new DataMemoryPool();
  return &pool;
}

}  // namespace quorvel::support
