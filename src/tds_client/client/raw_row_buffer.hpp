#pragma once
// The bulk request's byte buffer. Unlike std::vector it grows without value-initialising the new
// bytes: an in-place row encoder writes every byte it is lent, so zero-filling first would only
// cost a second pass over the memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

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
        data_[size_++] = v;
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
        std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ + capacity_ / 2;
        if (grown < n) grown = n;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = grown;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quorvel::tds_client::client
