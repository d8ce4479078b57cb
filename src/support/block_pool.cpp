#include "support/block_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvel::support {
namespace {

// A freed block goes back to its size class and is handed out again for the next buffer of that
// class. Buffers of the same few sizes are made and freed over and over on many threads (a batch's
// columns, a page, a range of encoded rows); faulting fresh pages in for each made scans 10-30%
// slower. Regions ask for transparent huge pages: decoding into 4 KiB pages was another 20% slower
// (TLB misses). Each block starts with a header holding its size and origin.
//
// Whole huge pages given back stay empty: khugepaged collapses a range only while one of its pages
// is present (max_ptes_none is at most 511). A block's part of a huge page shared with a held block
// may be collapsed back, as zeros, until its region goes.
//
// A fork() in another thread while one of the pool's mutexes is held would leave it locked in the
// child: the pool takes all of them around fork (pthread_atfork), so a child may allocate.
class BlockPool {
 public:
  BlockPool() { pthread_atfork(&before_fork, &after_fork, &after_fork); }

  static constexpr int kMinShift = 12;  // 4 KiB
  static constexpr int kMaxShift = 28;  // size classes below 256 MiB; larger blocks are never kept
  static constexpr std::int64_t kCacheBytes = std::int64_t{256} << 20;
  static constexpr std::int64_t kHeader = kPooledAlignment;
  static constexpr std::int64_t kSlabBlockMax = std::int64_t{8} << 20;
  static constexpr std::size_t kRegionBytes = std::size_t{64} << 20;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static_assert(kPooledBlockMin == std::size_t{1} << kMinShift);

  static BlockPool& instance() {
    // Never destroyed: buffers may still be freed while the process's statics are torn down.
    static BlockPool& pool = *new BlockPool();
    return pool;
  }

  std::uint8_t* allocate(std::size_t size) {
    const int slot = slot_of(static_cast<std::int64_t>(size));
    if (slot < 0) return map_block(static_cast<std::int64_t>(size));
    return block(slot);
  }

  void free(std::uint8_t* buffer) {
    const std::int64_t held = block_size(buffer);
    const int slot_index = slot_of(held);
    if (slot_index < 0) return unmap_block(buffer);
    auto& slot = slots_[static_cast<std::size_t>(slot_index)];
    if (cached_.fetch_add(held, std::memory_order_relaxed) + held <= kCacheBytes) {
      std::lock_guard lock(slot.mutex);
      slot.blocks.push_back(buffer);
      return;
    }
    cached_.fetch_sub(held, std::memory_order_relaxed);
    if (!from_region(buffer)) return unmap_block(buffer);
    give_back_pages(buffer, held);
    std::lock_guard lock(slot.mutex);
    slot.cold.push_back(buffer);
  }

  void release_idle() {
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
          unmap_block(b);
          continue;
        }
        give_back_pages(b, held);
        cold.push_back(b);
      }
      std::lock_guard lock(slot.mutex);
      slot.cold.insert(slot.cold.end(), cold.begin(), cold.end());
    }
    unmap_idle_regions();
  }

  // Header: the block's size, then whether it was cut from a region, then the region's number.
  static std::int64_t block_size(const std::uint8_t* buffer) {
    std::int64_t held = 0;
    std::memcpy(&held, buffer - kHeader, sizeof held);
    return held;
  }

  std::atomic<std::uint64_t> uses{0};

 private:
  // Block sizes step by a quarter of their power of two (at most a quarter is wasted): slot
  // 4 * (shift - kMinShift) + quarter. None (-1) for sizes no class holds.
  static int slot_of(std::int64_t size) {
    if (size < (std::int64_t{1} << kMinShift)) return -1;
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
  static bool from_region(const std::uint8_t* buffer) { return buffer[-kHeader + sizeof(std::int64_t)] != 0; }
  static std::uint32_t region_of(const std::uint8_t* buffer) {
    std::uint32_t region = 0;
    std::memcpy(&region, buffer - kHeader + 2 * sizeof(std::int64_t), sizeof region);
    return region;
  }
  static std::uint8_t* stamp(void* raw, std::int64_t size, bool in_region, std::uint32_t region) {
    auto* p = static_cast<std::uint8_t*>(raw);
    std::memcpy(p, &size, sizeof size);
    p[sizeof size] = in_region ? 1 : 0;
    std::memcpy(p + 2 * sizeof(std::int64_t), &region, sizeof region);
    return p + kHeader;
  }

  static std::size_t page_size() {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
  }
  static std::size_t mapping_bytes(std::int64_t size) {
    const std::size_t page = page_size();
    return (static_cast<std::size_t>(kHeader + size) + page - 1) & ~(page - 1);
  }

  // A block of its own mapping: sizes past the regions' blocks.
  static std::uint8_t* map_block(std::int64_t size) {
    const std::size_t bytes = mapping_bytes(size);
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    madvise(mapped, bytes, MADV_HUGEPAGE);  // a hint, as for regions
    return stamp(mapped, size, false, 0);
  }
  static void unmap_block(std::uint8_t* buffer) { munmap(buffer - kHeader, mapping_bytes(block_size(buffer))); }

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

  // The whole pages inside a kept block go back to the system; touching them again maps zeroed pages.
  static void give_back_pages(std::uint8_t* buffer, std::int64_t held) {
    const auto page = static_cast<std::uintptr_t>(page_size());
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
    return stamp(raw, size, true, region);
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
  std::uint8_t* block(int slot) {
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
    return map_block(size);
  }

  struct Slot {
    std::mutex mutex;
    std::vector<std::uint8_t*> blocks;  // resident, counted in cached_
    std::vector<std::uint8_t*> cold;    // region blocks whose pages were given back
  };
  std::atomic<std::int64_t> cached_{0};
  std::array<Slot, 4 * (kMaxShift - kMinShift)> slots_;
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

}  // namespace

std::uint8_t* allocate_pooled_block(std::size_t size) noexcept {
  try {
    return BlockPool::instance().allocate(std::max(size, kPooledBlockMin));
  } catch (...) {  // a list that cannot grow: no block
    return nullptr;
  }
}

std::size_t pooled_block_size(const std::uint8_t* block) noexcept {
  return static_cast<std::size_t>(BlockPool::block_size(block));
}

void free_pooled_block(std::uint8_t* block) noexcept {
  if (block == nullptr) return;
  try {
    BlockPool::instance().free(block);
  } catch (...) {  // a list that cannot grow: the block is lost to the pool, not to the process
  }
}

void release_idle_pooled_blocks() noexcept {
  try {
    BlockPool::instance().release_idle();
  } catch (...) {  // what is not given back now is given back by a later release
  }
}

DataMemoryUse::DataMemoryUse() noexcept : held_(true) { BlockPool::instance().uses.fetch_add(1, std::memory_order_acq_rel); }

DataMemoryUse::DataMemoryUse(const DataMemoryUse& other) noexcept : held_(other.held_) {
  if (held_) BlockPool::instance().uses.fetch_add(1, std::memory_order_acq_rel);
}

DataMemoryUse::DataMemoryUse(DataMemoryUse&& other) noexcept : held_(std::exchange(other.held_, false)) {}

DataMemoryUse& DataMemoryUse::operator=(const DataMemoryUse& other) noexcept {
  if (this != &other) *this = DataMemoryUse(other);
  return *this;
}

DataMemoryUse& DataMemoryUse::operator=(DataMemoryUse&& other) noexcept {
  if (this != &other) {
    drop();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

DataMemoryUse::~DataMemoryUse() { drop(); }

void DataMemoryUse::drop() noexcept {
  if (!std::exchange(held_, false)) return;
  if (BlockPool::instance().uses.fetch_sub(1, std::memory_order_acq_rel) == 1) release_idle_pooled_blocks();
}

}  // namespace quorvel::support
