#pragma once
// Counting and cutting UTF-8 names by Unicode scalar values, as SQL Server name limits count them.
#include <cstddef>
#include <string_view>

namespace quorvel::sql_server {

inline std::size_t scalar_count(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `keep` scalar values of the text.
inline std::string_view first_scalars(std::string_view utf8, std::size_t keep) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (seen == keep) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

}  // namespace quorvel::sql_server
