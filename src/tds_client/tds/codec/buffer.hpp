#pragma once
// A growable receive buffer whose front is consumed: bytes arrive at the back, decoders look at
// `view()` and `consume()` what they used. Used for the packet stream and the message bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::tds {

class ReceiveBuffer {
 public:
  std::span<const std::uint8_t> view() const { return {data_.data() + start_, data_.size() - start_}; }
  std::size_t size() const { return data_.size() - start_; }
  bool empty() const { return size() == 0; }

  void append(std::span<const std::uint8_t> bytes) {
    compact();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }
  // Room for `n` unconsumed bytes in all (a hint; appends grow as needed). Growing to the
  // awaited total once avoids a reallocation per partial read.
  void reserve_total(std::size_t n) {
    compact();
    if (data_.capacity() - start_ < n) data_.reserve(start_ + n);
  }
  void consume(std::size_t n) {
    start_ += n < size() ? n : size();
    if (start_ == data_.size()) {
      data_.clear();
      start_ = 0;
    }
  }
  void clear() {
    data_.clear();
    start_ = 0;
  }

 private:
  void compact() {
    if (start_ > 0 && start_ >= data_.size() / 2) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }
  std::vector<std::uint8_t> data_;
  std::size_t start_ = 0;
};

}  // namespace quorvel::tds
