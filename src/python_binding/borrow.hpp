#pragma once
// The borrow counter of every instance: 0 free, all bits set while held exclusively, otherwise the
// number of shared holders. Nothing waits: a refused borrow fails at once.
#include <atomic>
#include <cstdint>
#include <limits>

namespace quorvel::python_binding {

class BorrowFlag {
 public:
  static constexpr std::uintptr_t kExclusive = std::numeric_limits<std::uintptr_t>::max();

  bool try_shared() noexcept {
    auto current = count_.load(std::memory_order_relaxed);
    while (true) {
      if (current == kExclusive || current == kExclusive - 1) return false;
      if (count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() noexcept {
    std::uintptr_t expected = 0;
    return count_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uintptr_t> count_{0};
};

// The fault texts of a refused borrow of an owning Session.
inline constexpr const char* kAlreadyBorrowed = "Already borrowed: PyBorrowMutError";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed: PyBorrowError";

}  // namespace quorvel::python_binding
