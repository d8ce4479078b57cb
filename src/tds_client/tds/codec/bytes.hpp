#pragma once
// Little helpers for appending wire integers and texts, and the bounded reader every decoder of
// server bytes uses. A Reader never reads past its span: a read that lacks bytes marks the reader
// short (remembering how many bytes it would have needed) and returns zeros, and every decoder
// turns a short reader into `Incomplete` before anything is consumed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tds_client/tds/error.hpp"

namespace quorvel::tds {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// ---- writing -------------------------------------------------------------------------------
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16_le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u16_be(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_uint_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u32_le(Bytes& out, std::uint32_t v) { put_uint_le(out, v, 4); }
inline void put_u32_be(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64_le(Bytes& out, std::uint64_t v) { put_uint_le(out, v, 8); }
inline void put_bytes(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
inline void set_u16_le(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void set_u32_le(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends UTF-8 text as UTF-16LE and returns the number of code units written. Invalid UTF-8
// becomes U+FFFD (for encoders that cannot fail; see utf8_valid for the checked form).
// With `valid`, it is cleared when the input was not valid UTF-8.
std::size_t put_utf16le(Bytes& out, std::string_view utf8, bool* valid = nullptr);
bool utf8_valid(std::string_view utf8);
// Number of UTF-16 code units of a UTF-8 text (U+FFFD for invalid bytes).
std::size_t utf16_length(std::string_view utf8);

// Strict UTF-16LE (byte pairs) to UTF-8; false on an unpaired surrogate.
bool utf16le_to_utf8(ByteSpan bytes, std::string& out);

// ---- reading -------------------------------------------------------------------------------

// The decoder lacks bytes: `needed` counts from the start of the span it was given.
struct Incomplete {
  std::size_t needed = 0;
};
using DecodeFault = std::variant<Incomplete, TdsError>;
template <class T>
using Decoded = std::expected<T, DecodeFault>;

inline bool is_incomplete(const DecodeFault& f) { return std::holds_alternative<Incomplete>(f); }

class Reader {
 public:
  explicit Reader(ByteSpan data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  bool ok() const { return need_ == 0; }
  explicit operator bool() const { return ok(); }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
  ByteSpan data() const { return data_; }

  // n bytes, or an empty span when short.
  ByteSpan take(std::size_t n) {
    if (!ok()) return {};
    if (n > data_.size() - pos_) {
      need_ = (n > SIZE_MAX - pos_) ? SIZE_MAX : pos_ + n;
      return {};
    }
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // True when n more bytes are available (without consuming them).
  bool has(std::size_t n) {
    if (!ok()) return false;
    if (n > data_.size() - pos_) {
      need_ = (n > SIZE_MAX - pos_) ? SIZE_MAX : pos_ + n;
      return false;
    }
    return true;
  }
  void skip(std::size_t n) { (void)take(n); }

  std::uint64_t uint_le(std::size_t width) {
    auto s = take(width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < s.size(); ++i) v |= static_cast<std::uint64_t>(s[i]) << (8 * i);
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(uint_le(1)); }
  std::uint16_t u16_le() { return static_cast<std::uint16_t>(uint_le(2)); }
  std::uint32_t u32_le() { return static_cast<std::uint32_t>(uint_le(4)); }
  std::uint64_t u64_le() { return uint_le(8); }
  std::uint16_t u16_be() {
    auto s = take(2);
    return s.empty() ? 0 : static_cast<std::uint16_t>((s[0] << 8) | s[1]);
  }
  std::uint32_t u32_be() {
    auto s = take(4);
    if (s.empty()) return 0;
    return (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) | s[3];
  }
  float f32_le() {
    std::uint32_t b = u32_le();
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  double f64_le() {
    std::uint64_t b = u64_le();
    double d;
    std::memcpy(&d, &b, 8);
    return d;
  }

  // Typed text reads: a u8 / u16 count of UTF-16 code units, then the units. Invalid UTF-16 is
  // an I/O error of kind invalid data, as the typed reads of the connection report it.
  Decoded<std::string> b_varchar() { return varchar(u8()); }
  Decoded<std::string> us_varchar() { return varchar(u16_le()); }

  // The fault for a decoder to return: Incomplete when short, else the given error.
  std::unexpected<DecodeFault> fail(TdsError error) const {
    if (!ok()) return std::unexpected(DecodeFault{Incomplete{need_}});
    return std::unexpected(DecodeFault{std::move(error)});
  }
  std::unexpected<DecodeFault> incomplete() const { return std::unexpected(DecodeFault{Incomplete{need_}}); }

 private:
  Decoded<std::string> varchar(std::size_t units) {
    auto s = take(units * 2);
    if (!ok()) return incomplete();
    std::string out;
    if (!utf16le_to_utf8(s, out)) return fail(TdsError::io(IoKind::InvalidData, "Invalid UTF-16 data."));
    return out;
  }

  ByteSpan data_;
  std::size_t pos_ = 0;
  std::size_t need_ = 0;
};

// Propagates a failed Decoded<...> from a sub-decoder.
#define QV_TDS_TRY(var, expr)                                       \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

}  // namespace quorvel::tds
