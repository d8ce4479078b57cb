#pragma once
// UTF-8 to UTF-16LE: counting code units while validating, and transcoding into a sized buffer.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::arrow_mssql::direct {

// The UTF-16 code units of valid UTF-8 text (two from U+10000 up), or nullopt for invalid text
// (bad lead or continuation bytes, overlong forms, surrogates, code points above U+10FFFF, truncation).
std::optional<std::size_t> utf16_units(const std::uint8_t* p, std::size_t n);

// The same, with short and pure-ASCII text counted inline.
inline std::optional<std::size_t> utf16_units_inline(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        __builtin_memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ull) != 0) return utf16_units(p, n);
    }
    std::uint8_t acc = 0;
    for (; i < n; ++i) acc |= p[i];
    if (acc >= 0x80) return utf16_units(p, n);
    return n;
}

// Writes the text's UTF-16LE code units into `out`, at most `capacity` bytes; returns the bytes
// written. The text is valid UTF-8 (measured first).
std::size_t transcode_utf16le(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t capacity);

// ASCII text (as many code units as bytes) widened inline.
inline void widen_ascii(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = p[i];
        out[2 * i + 1] = 0;
    }
}

}  // namespace quorvel::arrow_mssql::direct
