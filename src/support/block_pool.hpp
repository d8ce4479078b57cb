#pragma once
// The process's pool of large buffers: table data, engine results, encoded rows. Blocks of 4 KiB
// and more are kept when freed and handed out again for the next buffer of their size class. None
// comes from the C allocator: glibc raises its mmap and trim thresholds to the size of each large
// block freed, after which such blocks stay in the heap of the thread's arena as free chunks, and a
// session's many threads each left tens of MiB there. The host's allocator is left as the host
// set it.
//
// Blocks up to 8 MiB are cut from 64 MiB regions advised for transparent huge pages, larger ones are
// mappings of their own. At most 256 MiB of kept blocks stay resident; past that a freed block gives
// its pages back. When the last DataMemoryUse of the process ends, every kept block gives its pages
// back and every region none of whose blocks is held is unmapped.
#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvel::support {

// Buffers smaller than this are the caller's allocator's business.
inline constexpr std::size_t kPooledBlockMin = 4096;
inline constexpr std::size_t kPooledAlignment = 64;

// A block of at least `size` bytes (kPooledBlockMin or more), aligned to kPooledAlignment; null when
// the system has no memory for it.
std::uint8_t* allocate_pooled_block(std::size_t size) noexcept;
// The bytes a block holds (its size class, at least what was asked): a buffer may grow into them.
std::size_t pooled_block_size(const std::uint8_t* block) noexcept;
// Keeps the block for the next buffer of its class (its pages given back past the resident cap).
void free_pooled_block(std::uint8_t* block) noexcept;
// Gives the pages of every kept block back and unmaps the regions none of whose blocks is held.
void release_idle_pooled_blocks() noexcept;

// Something that allocates from the pool now and then: a scan, a query's results, a bulk load.
// While one lives, freed blocks stay resident for the next buffers; when the last one of the process
// ends, the pool gives back what it holds idle (release_idle_pooled_blocks).
class DataMemoryUse {
 public:
  DataMemoryUse() noexcept;
  DataMemoryUse(const DataMemoryUse&) noexcept;
  DataMemoryUse(DataMemoryUse&& other) noexcept;
  DataMemoryUse& operator=(const DataMemoryUse& other) noexcept;
  DataMemoryUse& operator=(DataMemoryUse&& other) noexcept;
  ~DataMemoryUse();

 private:
  void drop() noexcept;
  bool held_ = false;
};

// A standard allocator over the pool: kPooledBlockMin bytes and more from it, less from operator new.
template <class T>
struct PooledAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t));

  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPooledBlockMin) return static_cast<T*>(::operator new(bytes));
    auto* block = allocate_pooled_block(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kPooledBlockMin) return ::operator delete(p);
    free_pooled_block(reinterpret_cast<std::uint8_t*>(p));
  }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorvel::support
