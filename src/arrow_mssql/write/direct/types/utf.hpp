#pragma once
// UTF-8 to UTF-16LE: counting code units while validating, and transcoding into a sized buffer.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::arrow_mssql::direct {

// The UTF-16 code units of valid UTF-8 text (two from U+10000 up), or nullopt for invalid text
// (bad lead or continuation bytes, overlong forms, surrogates, code points above U+10FFFF, truncation).
std::optional<std::size_t> utf16_units(const std::uint8_t* p, std::size_t n);

// Writes the text's UTF-16LE code units into `out`, at most `capacity` bytes; returns the bytes
// written. The text is valid UTF-8 (measured first).
std::size_t transcode_utf16le(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t capacity);

}  // namespace quorvel::arrow_mssql::direct
