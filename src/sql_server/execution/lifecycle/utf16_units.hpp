#pragma once
// Counting and cutting UTF-8 names by UTF-16 code units, as SQL Server's name limits count them
// (sysname and the other nvarchar limits): a character outside the BMP takes two.
#include <cstddef>
#include <string_view>

namespace quorvel::sql_server {

// The UTF-16 code units a UTF-8 lead byte's character takes; 0 for a continuation byte.
inline std::size_t utf16_units_of_lead(unsigned char c) noexcept {
  if ((c & 0xC0) == 0x80) return 0;
  return c >= 0xF0 ? 2 : 1;
}

inline std::size_t utf16_units(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += utf16_units_of_lead(c);
  return n;
}

// The longest run of whole characters from the start that takes at most `keep` UTF-16 code units.
inline std::string_view first_utf16_units(std::string_view utf8, std::size_t keep) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const std::size_t units = utf16_units_of_lead(static_cast<unsigned char>(utf8[i]));
    if (units == 0) continue;
    if (seen + units > keep) return utf8.substr(0, i);
    seen += units;
  }
  return utf8;
}

}  // namespace quorvel::sql_server
