#pragma once
// Decimal value: an unscaled 128-bit integer and a scale.

#include <cstdint>
#include <string>

namespace quorvel::tds {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// SQL Server carries scales 0..38; decimal(p,38) columns must stay writable, so 38 is allowed.
inline constexpr std::uint8_t kMaxNumericScale = 38;

struct Numeric {
  int128 value = 0;
  std::uint8_t scale = 0;

  // Precondition: scale <= 38 (callers check first); a larger scale aborts the process.
  static Numeric new_with_scale(int128 value, std::uint8_t scale);
  std::string to_string() const;  // "123.45", "-0.45", "7.0"
  bool operator==(const Numeric&) const = default;
};

std::uint8_t numeric_precision(const Numeric& n);
// Encoded byte length (with the sign byte) for a precision: 5, 9, 13 or 17.
std::uint8_t numeric_byte_length(std::uint8_t precision);
std::string uint128_to_string(uint128 v);

}  // namespace quorvel::tds
