#include "support/unicode_space.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace quorvel::support {
namespace {

// The code point starting at `text[i]` and its length; nothing for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return std::pair{c, len};
}

// Start of the UTF-8 sequence that ends just before `end`.
std::size_t sequence_start(std::string_view text, std::size_t end) noexcept {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decode_at(text, begin);
    if (!cp || !is_white_space(cp->first)) break;
    begin += cp->second;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto start = sequence_start(text, end);
    const auto cp = decode_at(text, start);
    if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorvel::support
