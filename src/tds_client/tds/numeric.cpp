/*
 * Formats scaled 128-bit decimals and works out the precision and byte length they need. Both
 * paths take the unsigned magnitude first and split it by a power of ten into integer and fraction
 * parts.
 */
#include "tds_client/tds/numeric.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::tds {

Numeric Numeric::new_with_scale(int128 value, std::uint8_t scale) {
  if (scale > kMaxNumericScale) {
    std::fputs("assertion failed: scale <= 38\n", stderr);
    std::abort();
  }
  return Numeric{value, scale};
}

std::string uint128_to_string(uint128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    // Digits come out lowest first, so each goes in front of the earlier ones.
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

namespace {
// 10^38 is the largest power of ten that fits 128 unsigned bits, so n must not exceed 38.
uint128 pow10(std::uint8_t n) {
  uint128 p = 1;
  for (std::uint8_t i = 0; i < n; ++i) p *= 10;
  return p;
}
// Negating in unsigned arithmetic keeps the smallest int128 valid, where a signed negation would
// overflow.
uint128 magnitude(int128 v) { return v < 0 ? uint128(0) - static_cast<uint128>(v) : static_cast<uint128>(v); }
}  // namespace

std::string Numeric::to_string() const {
  const uint128 mag = magnitude(value);
  const uint128 p = pow10(scale);
  std::string out = value < 0 ? "-" : "";
  out += uint128_to_string(mag / p);
  out += '.';
  std::string frac = uint128_to_string(scale == 0 ? 0 : mag % p);
  // Restores leading zeros lost by the division: -12305 at scale 2 gives 123 and 5, and the
  // padding makes it -123.05.
  if (frac.size() < scale) frac.insert(0, scale - frac.size(), '0');
  out += frac;
  return out;
}

std::uint8_t numeric_precision(const Numeric& n) {
  uint128 ip = magnitude(n.value) / pow10(n.scale);
  // A zero integer part counts one digit, except at scale 38, where decimal(38,38) already holds
  // the value and a precision of 39 would be refused by the server.
  if (ip == 0 && n.scale >= 38) return n.scale;
  // Counts integer digits: 12345 at scale 2 leaves 123, three digits, so the precision is 5.
  std::uint8_t digits = 1;
  while (ip >= 10) {
    ip /= 10;
    ++digits;
  }
  return static_cast<std::uint8_t>(n.scale + digits);
}

std::uint8_t numeric_byte_length(std::uint8_t precision) {
  if (precision <= 9) return 5;
  if (precision <= 19) return 9;
  if (precision <= 28) return 13;
  return 17;
}

}  // namespace quorvel::tds
