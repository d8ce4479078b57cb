#include "table_formats/delta/kernel/memory_pool.hpp"

#include <arrow/memory_pool.h>
#include <arrow/status.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::delta::kernel {
namespace {

// Buffers of 4 KiB and more are blocks of the C allocator, kept after they are freed (up to
// kCacheBytes) and handed out again for the next buffer of the same size class; smaller ones come
// from Arrow's default pool. A scan frees and allocates the same few sizes (a batch's columns, a
// page) over and over on many threads: the C allocator alone maps and unmaps or trims them each time,
// and faulting fresh pages in made scans 10-30% slower than mimalloc. The cache holds only what was
// freed and not yet taken again, so it adds little to the peak. Each block starts with a header
// holding its size, so a buffer grows in place up to its block and shrinks in place down to half of
// it, as Arrow's builders and Parquet's readers resize.
class RecyclingPool final : public arrow::MemoryPool {
 public:
  static constexpr int kMinShift = 12;  // 4 KiB
  static constexpr int kMaxShift = 28;  // blocks below 256 MiB
  static constexpr std::int64_t kCacheBytes = std::int64_t{256} << 20;
  static constexpr std::int64_t kHeader = arrow::kDefaultBufferAlignment;

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    const int slot = slot_of(size, alignment);
    if (slot < 0) {
      ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
    } else {
      ARROW_ASSIGN_OR_RAISE(*out, block(slot));
    }
    stats_.DidAllocateBytes(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    const int old_slot = slot_of(old_size, alignment);
    const int new_slot = slot_of(new_size, alignment);
    if (old_slot < 0 && new_slot < 0) {
      ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
      stats_.DidReallocateBytes(old_size, new_size);
      return arrow::Status::OK();
    }
    if (old_slot >= 0 && new_slot >= 0) {
      const std::int64_t held = block_size(*ptr);
      if (new_size <= held && 2 * new_size >= held) {
        stats_.DidReallocateBytes(old_size, new_size);
        return arrow::Status::OK();
      }
    }
    std::uint8_t* moved = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
    std::memcpy(moved, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = moved;
    return arrow::Status::OK();
  }

  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    stats_.DidFreeBytes(size);
    if (slot_of(size, alignment) < 0) return base_->Free(buffer, size, alignment);
    const std::int64_t held = block_size(buffer);
    const int slot = slot_of(held, arrow::kDefaultBufferAlignment);
    if (cached_.fetch_add(held, std::memory_order_relaxed) + held <= kCacheBytes) {
      std::lock_guard lock(slots_[static_cast<std::size_t>(slot)].mutex);
      slots_[static_cast<std::size_t>(slot)].blocks.push_back(buffer);
      return;
    }
    cached_.fetch_sub(held, std::memory_order_relaxed);
    std::free(buffer - kHeader);
  }

  void ReleaseUnused() override {
    for (auto& slot : slots_) {
      std::vector<std::uint8_t*> blocks;
      {
        std::lock_guard lock(slot.mutex);
        blocks.swap(slot.blocks);
      }
      for (auto* b : blocks) {
        cached_.fetch_sub(block_size(b), std::memory_order_relaxed);
        std::free(b - kHeader);
      }
    }
    base_->ReleaseUnused();
  }

  std::int64_t bytes_allocated() const override { return stats_.bytes_allocated(); }
  std::int64_t max_memory() const override { return stats_.max_memory(); }
  std::int64_t total_bytes_allocated() const override { return stats_.total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return stats_.num_allocations(); }
  std::string backend_name() const override { return "recycling blocks and " + base_->backend_name(); }

 private:
  // Block sizes step by a quarter of their power of two (at most a quarter is wasted): slot
  // 4 * (shift - kMinShift) + quarter. None (-1) for small, huge or over-aligned buffers.
  static int slot_of(std::int64_t size, std::int64_t alignment) {
    if (size < (std::int64_t{1} << kMinShift) || alignment > arrow::kDefaultBufferAlignment) return -1;
    const int shift = std::bit_width(static_cast<std::uint64_t>(size)) - 1;
    const std::int64_t step = (std::int64_t{1} << shift) / 4;
    const auto quarter = static_cast<int>((size - (std::int64_t{1} << shift) + step - 1) / step);  // 0..4
    const int slot = 4 * (shift - kMinShift) + quarter;
    return slot < 4 * (kMaxShift - kMinShift) ? slot : -1;
  }
  static std::int64_t block_of(int slot) {
    const int shift = kMinShift + slot / 4;
    return (std::int64_t{1} << shift) + (slot % 4) * ((std::int64_t{1} << shift) / 4);
  }
  static std::int64_t block_size(const std::uint8_t* buffer) {
    std::int64_t held = 0;
    std::memcpy(&held, buffer - kHeader, sizeof held);
    return held;
  }

  // A kept block of the slot's size, else a new one.
  arrow::Result<std::uint8_t*> block(int slot) {
    auto& s = slots_[static_cast<std::size_t>(slot)];
    const std::int64_t size = block_of(slot);
    {
      std::lock_guard lock(s.mutex);
      if (!s.blocks.empty()) {
        std::uint8_t* out = s.blocks.back();
        s.blocks.pop_back();
        cached_.fetch_sub(size, std::memory_order_relaxed);
        return out;
      }
    }
    void* raw = std::aligned_alloc(static_cast<std::size_t>(kHeader), static_cast<std::size_t>(kHeader + size));
    if (!raw) return arrow::Status::OutOfMemory("malloc of size ", kHeader + size, " failed");
    std::memcpy(raw, &size, sizeof size);
    return static_cast<std::uint8_t*>(raw) + kHeader;
  }

  struct Slot {
    std::mutex mutex;
    std::vector<std::uint8_t*> blocks;
  };
  arrow::MemoryPool* base_ = arrow::default_memory_pool();  // small buffers: few, and fast there
  arrow::internal::MemoryPoolStats stats_;
  std::atomic<std::int64_t> cached_{0};
  std::array<Slot, 4 * (kMaxShift - kMinShift) + 1> slots_;
};

}  // namespace

arrow::MemoryPool* data_memory_pool() {
  // Never destroyed: buffers may still be freed while the process's statics are torn down.
  static RecyclingPool& pool = *new RecyclingPool();
  return &pool;
}

void release_unused_data_memory() { data_memory_pool()->ReleaseUnused(); }

}  // namespace quorvel::delta::kernel
