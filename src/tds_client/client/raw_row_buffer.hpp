#pragma once
// The bulk request's byte buffer. Unlike std::vector it grows without value-initialising the new
// bytes: an in-place row encoder writes every byte it is lent, so zero-filling first would only
// cost a second pass over the memory. Its memory is a block of the process's block pool: it grows
// to a range of encoded rows (8 MiB and more) per request, which from the C allocator moved glibc's
// thresholds up for the whole process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "support/block_pool.hpp"

namespace quorvel::tds_client::client {

class RawRowBuffer {
public:
    RawRowBuffer() = default;
    explicit RawRowBuffer(std::span<const std::uint8_t> initial) { append(initial); }
    RawRowBuffer(RawRowBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
        other.size_ = other.capacity_ = 0;
    }
    RawRowBuffer& operator=(RawRowBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = other.capacity_ = 0;
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }

    // n more bytes at the end, uninitialised; the caller writes all of them.
    std::span<std::uint8_t> grow(std::size_t n) {
        reserve(size_ + n);
        std::uint8_t* at = data_.get() + size_;
        size_ += n;
        return {at, n};
    }
    void push_back(std::uint8_t v) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_.get()[size_++] = v;
    }
    void append(std::span<const std::uint8_t> more) {
        if (more.empty()) return;
        std::memcpy(grow(more.size()).data(), more.data(), more.size());
    }
    // Cuts the buffer back to its first n bytes (n at most the size).
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() { size_ = 0; }
    // Drops the first n bytes (n at most the size), keeping the rest at the front.
    void erase_front(std::size_t n) {
        if (n == 0) return;
        if (n >= size_) {
            size_ = 0;
            return;
        }
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        std::size_t grown = capacity_ < support::kPooledBlockMin ? support::kPooledBlockMin : capacity_ + capacity_ / 2;
        if (grown < n) grown = n;
        Block bigger(support::allocate_pooled_block(grown));
        if (!bigger) throw std::bad_alloc();
        if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = support::pooled_block_size(data_.get());
    }

private:
    struct FreeBlock {
        void operator()(std::uint8_t* block) const noexcept { support::free_pooled_block(block); }
    };
    using Block = std::unique_ptr<std::uint8_t, FreeBlock>;
    Block data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quorvel::tds_client::client
