#include "table_formats/delta/kernel/memory_pool.hpp"

#include <arrow/compute/api_vector.h>
#include <arrow/compute/exec.h>
#include <arrow/memory_pool.h>
#include <arrow/status.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::delta::kernel {
namespace {

// Buffers of 4 KiB and more are blocks kept after they are freed and handed out again for the next
// buffer of the same size class; smaller ones come from Arrow's default pool. A scan frees and
// allocates the same few sizes (a batch's columns, a page) over and over on many threads: the C
// allocator alone maps and unmaps or trims them each time, and faulting fresh pages in made scans
// 10-30% slower than mimalloc. Blocks up to kSlabBlockMax are cut from 64 MiB regions that ask for
// transparent huge pages: decoding into 4 KiB pages was another 20% slower (TLB misses). Each block
// starts with a header holding its size and origin, so a buffer grows in place up to its block and
// shrinks in place down to half of it, as Arrow's builders and Parquet's readers resize.
//
// At most kCacheBytes of kept blocks stay resident. Past that, and when the last scan ends, a block
// from the C allocator is freed and a region block gives its pages back (madvise) but stays in its
// size class. When the last scan ends, a region none of whose blocks is held any more is unmapped
// and its blocks leave their classes. Whole huge pages given back stay empty: khugepaged collapses
// a range only while one of its pages is present (max_ptes_none is at most 511). A block's part of
// a huge page shared with a held block may be collapsed back, as zeros, until its region goes.
//
// A fork() in another thread while one of the pool's mutexes is held would leave it locked in the
// child: the pool takes all of them around fork (pthread_atfork), so a child may allocate.
class RecyclingPool final : public arrow::MemoryPool {
 public:
  RecyclingPool() { pthread_atfork(&before_fork, &after_fork, &after_fork); }

  static constexpr int kMinShift = 12;  // 4 KiB
  static constexpr int kMaxShift = 28;  // blocks below 256 MiB
  static constexpr std::int64_t kCacheBytes = std::int64_t{256} << 20;
  static constexpr std::int64_t kHeader = arrow::kDefaultBufferAlignment;
  static constexpr std::int64_t kSlabBlockMax = std::int64_t{8} << 20;
  static constexpr std::size_t kRegionBytes = std::size_t{64} << 20;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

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
    auto& slot = slots_[static_cast<std::size_t>(slot_of(held, arrow::kDefaultBufferAlignment))];
    if (cached_.fetch_add(held, std::memory_order_relaxed) + held <= kCacheBytes) {
      std::lock_guard lock(slot.mutex);
      slot.blocks.push_back(buffer);
      return;
    }
    cached_.fetch_sub(held, std::memory_order_relaxed);
    if (!from_region(buffer)) return std::free(buffer - kHeader);
    give_back_pages(buffer, held);
    std::lock_guard lock(slot.mutex);
    slot.cold.push_back(buffer);
  }

  void ReleaseUnused() override {
    for (auto& slot : slots_) {
      std::vector<std::uint8_t*> blocks;
      {
        std::lock_guard lock(slot.mutex);
        blocks.swap(slot.blocks);
      }
      std::vector<std::uint8_t*> cold;
      for (auto* b : blocks) {
        const std::int64_t held = block_size(b);
        cached_.fetch_sub(held, std::memory_order_relaxed);
        if (!from_region(b)) {
          std::free(b - kHeader);
          continue;
        }
        give_back_pages(b, held);
        cold.push_back(b);
      }
      std::lock_guard lock(slot.mutex);
      slot.cold.insert(slot.cold.end(), cold.begin(), cold.end());
    }
    unmap_idle_regions();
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
  // Header: the block's size, then whether it was cut from a region, then the region's number.
  static std::int64_t block_size(const std::uint8_t* buffer) {
    std::int64_t held = 0;
    std::memcpy(&held, buffer - kHeader, sizeof held);
    return held;
  }
  static bool from_region(const std::uint8_t* buffer) { return buffer[-kHeader + sizeof(std::int64_t)] != 0; }
  static std::uint32_t region_of(const std::uint8_t* buffer) {
    std::uint32_t region = 0;
    std::memcpy(&region, buffer - kHeader + 2 * sizeof(std::int64_t), sizeof region);
    return region;
  }
  static std::uint8_t* stamp(void* raw, std::int64_t size, std::optional<std::uint32_t> region) {
    auto* p = static_cast<std::uint8_t*>(raw);
    std::memcpy(p, &size, sizeof size);
    p[sizeof size] = region ? 1 : 0;
    const std::uint32_t number = region.value_or(0);
    std::memcpy(p + 2 * sizeof(std::int64_t), &number, sizeof number);
    return p + kHeader;
  }

  // Unmaps every region none of whose blocks is held, after taking its blocks out of the lists.
  // With every mutex held, a block is either in a list or held: a region is idle when all the
  // blocks cut from it are in the lists. (Counting blocks as they are handed out and taken back
  // instead, on a counter every thread shares, made scans slower.)
  void unmap_idle_regions() {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& slot : slots_) locks.emplace_back(slot.mutex);
    std::lock_guard region_lock(region_mutex_);
    std::vector<std::uint64_t> listed(region_count_, 0);
    for (auto& slot : slots_) {
      for (const auto* list : {&slot.blocks, &slot.cold}) {
        for (const auto* b : *list) {
          if (from_region(b)) ++listed[region_of(b)];
        }
      }
    }
    std::vector<bool> idle(region_count_, false);
    bool any = false;
    for (std::uint32_t r = 0; r < region_count_; ++r) {
      idle[r] = regions_[r].mapped != nullptr && listed[r] == regions_[r].cut;
      any = any || idle[r];
    }
    if (!any) return;
    const auto in_idle = [&](const std::uint8_t* b) { return from_region(b) && idle[region_of(b)]; };
    for (auto& slot : slots_) {
      for (auto* b : slot.blocks) {
        if (in_idle(b)) cached_.fetch_sub(block_size(b), std::memory_order_relaxed);
      }
      std::erase_if(slot.blocks, in_idle);
      std::erase_if(slot.cold, in_idle);
    }
    for (std::uint32_t r = 0; r < region_count_; ++r) {
      if (!idle[r]) continue;
      if (region_next_ >= regions_[r].start && region_next_ <= regions_[r].start + kRegionBytes) {
        region_next_ = region_end_ = nullptr;
      }
      munmap(regions_[r].mapped, kRegionBytes + kHugePage);
      regions_[r] = Region{};
    }
  }

  static void before_fork() {
    auto& pool = instance();
    for (auto& slot : pool.slots_) slot.mutex.lock();
    pool.region_mutex_.lock();
  }
  static void after_fork() {
    auto& pool = instance();
    pool.region_mutex_.unlock();
    for (auto& slot : pool.slots_) slot.mutex.unlock();
  }

 public:
  static RecyclingPool& instance();

 private:

  // The whole pages inside a kept block go back to the system; touching them again maps zeroed pages.
  static void give_back_pages(std::uint8_t* buffer, std::int64_t held) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + static_cast<std::uintptr_t>(held)) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
  }

  // A block of `size` (`bytes` with its header, a multiple of kHeader) cut from the current region;
  // a new region when it is used up (in the first free entry of the table). Null when no region can
  // be had. The header is written once the lock is let go: that write faults the block's first page
  // in (a fresh huge page is 2 MiB to zero), and threads cutting blocks must not wait for it.
  std::uint8_t* cut_from_region(std::int64_t bytes, std::int64_t size) {
    std::uint8_t* raw = nullptr;
    std::uint32_t region = 0;
    {
      std::lock_guard lock(region_mutex_);
      if (!reserve_in_region(bytes)) return nullptr;
      raw = region_next_;
      region = current_region_;
      region_next_ += bytes;
      ++regions_[region].cut;
    }
    return stamp(raw, size, region);
  }

  // Room for `bytes` in the current region, or a new one; false when no region can be had.
  bool reserve_in_region(std::int64_t bytes) {
    if (region_end_ - region_next_ < bytes) {
      std::uint32_t r = 0;
      while (r < region_count_ && regions_[r].mapped != nullptr) ++r;
      if (r == regions_.size()) return false;
      void* mapped = mmap(nullptr, kRegionBytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) return false;
      // Huge pages need 2 MiB-aligned ranges; the unaligned head is never touched, so never resident.
      auto* start = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(mapped) + kHugePage - 1) & ~(kHugePage - 1));
      madvise(start, kRegionBytes, MADV_HUGEPAGE);  // a hint: without it, regions use normal pages
      regions_[r].mapped = mapped;
      regions_[r].start = start;
      region_count_ = std::max(region_count_, r + 1);
      current_region_ = r;
      region_next_ = start;
      region_end_ = start + kRegionBytes;
    }
    return true;
  }

  // A kept block of the slot's size (resident ones first), else a new one.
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
      if (!s.cold.empty()) {
        std::uint8_t* out = s.cold.back();
        s.cold.pop_back();
        return out;
      }
    }
    if (size <= kSlabBlockMax) {
      if (auto* out = cut_from_region(kHeader + size, size)) return out;
    }
    void* raw = std::aligned_alloc(static_cast<std::size_t>(kHeader), static_cast<std::size_t>(kHeader + size));
    if (!raw) return arrow::Status::OutOfMemory("malloc of size ", kHeader + size, " failed");
    return stamp(raw, size, std::nullopt);
  }

  struct Slot {
    std::mutex mutex;
    std::vector<std::uint8_t*> blocks;  // resident, counted in cached_
    std::vector<std::uint8_t*> cold;    // region blocks whose pages were given back
  };
  arrow::MemoryPool* base_ = arrow::default_memory_pool();  // small buffers: few, and fast there
  arrow::internal::MemoryPoolStats stats_;
  std::atomic<std::int64_t> cached_{0};
  std::array<Slot, 4 * (kMaxShift - kMinShift) + 1> slots_;
  struct Region {
    void* mapped = nullptr;  // null: a free entry
    std::uint8_t* start = nullptr;
    std::uint64_t cut = 0;  // blocks cut from it
  };
  static constexpr std::size_t kMaxRegions = 4096;  // 256 GiB of regions
  std::mutex region_mutex_;
  std::array<Region, kMaxRegions> regions_;
  std::uint32_t region_count_ = 0;  // entries in use or freed
  std::uint32_t current_region_ = 0;
  std::uint8_t* region_next_ = nullptr;
  std::uint8_t* region_end_ = nullptr;
};

RecyclingPool& RecyclingPool::instance() {
  // Never destroyed: buffers may still be freed while the process's statics are torn down.
  static RecyclingPool& pool = *new RecyclingPool();
  return pool;
}

}  // namespace

arrow::MemoryPool* data_memory_pool() { return &RecyclingPool::instance(); }

void release_unused_data_memory() { data_memory_pool()->ReleaseUnused(); }

arrow::Result<arrow::Datum> filter_data(const arrow::Datum& values, const arrow::Datum& selection) {
  arrow::compute::ExecContext ctx(data_memory_pool());
  return arrow::compute::Filter(values, selection, arrow::compute::FilterOptions::Defaults(), &ctx);
}

}  // namespace quorvel::delta::kernel
