/*
 * Converts text between UTF-8 and UTF-16LE for the wire. One decoder, next_code_point, drives the
 * encoding, the validity check and the unit count, so put_utf16le and utf16_length agree on the
 * count for the same text. Encoding replaces bad input with U+FFFD and carries on, while the way
 * back stops at an unpaired surrogate.
 */
#include "tds_client/tds/codec/bytes.hpp"

#include "support/utf8.hpp"

namespace quorvel::tds {
namespace {

// Decodes one code point from UTF-8; returns 0xFFFD and advances one byte on invalid input.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // min is the smallest value that needs this many bytes. It catches overlong forms later: C0 80
  // decodes to 0, which is below 0x80 and refused.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { valid = false; ++i; return 0xFFFD; }
  // Must come before the loop, which indexes up to i + len - 1. Since a failure skips one byte
  // only, a cut-off E2 82 at the end yields two U+FFFD.
  if (i + static_cast<std::size_t>(len) > s.size()) { valid = false; ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) { valid = false; ++i; return 0xFFFD; }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { valid = false; ++i; return 0xFFFD; }
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

std::size_t put_utf16le(Bytes& out, std::string_view utf8, bool* valid_out) {
  std::size_t units = 0;
  bool valid = true;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {  // ASCII fast path
      out.push_back(b0);
      out.push_back(0);
      ++units;
      ++i;
      continue;
    }
    char32_t cp = next_code_point(utf8, i, valid);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper bits 0x3D give D83D and the low ten bits 0x200 give DE00.
      cp -= 0x10000;
      put_u16_le(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      put_u16_le(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
      units += 2;
    } else {
      put_u16_le(out, static_cast<std::uint16_t>(cp));
      ++units;
    }
  }
  // The flag is cleared but never set, so the caller starts it at true and may share it across
  // several calls.
  if (valid_out && !valid) *valid_out = false;
  return units;
}

bool utf8_valid(std::string_view utf8) {
  bool valid = true;
  for (std::size_t i = 0; i < utf8.size() && valid;) next_code_point(utf8, i, valid);
  return valid;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  bool valid = true;
  for (std::size_t i = 0; i < utf8.size();) units += next_code_point(utf8, i, valid) >= 0x10000 ? 2 : 1;
  return units;
}

bool utf16le_to_utf8(ByteSpan bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size() / 2);
  // Halving drops an odd last byte, so callers that must refuse one check the size first.
  const std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (u >= 0xD800 && u <= 0xDBFF) {
      // On failure out keeps the text converted so far.
      if (i + 1 >= n) return false;
      char32_t lo = static_cast<char32_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    support::append_utf8(out, u);
  }
  return true;
}

}  // namespace quorvel::tds
