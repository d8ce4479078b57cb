/*
 * Turns UTF-8 into UTF-16LE in two steps: utf16_units validates the text and counts its 16-bit
 * units, then transcode_utf16le writes them. The second step does not validate, so the first must
 * have accepted the same bytes. The output needs two bytes per unit counted.
 */
#include "arrow_mssql/write/direct/types/utf.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::arrow_mssql::direct {

std::optional<std::size_t> utf16_units(const std::uint8_t* p, std::size_t n) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // No high bit set means eight ASCII characters, one unit each.
            if ((w & 0x8080808080808080ull) == 0) {
                units += 8;
                i += 8;
                continue;
            }
        }
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            ++units;
            ++i;
            continue;
        }
        std::size_t len;
        // Narrower ranges refuse overlong forms (E0, F0), surrogates (ED) and values above
        // U+10FFFF (F4).
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else return std::nullopt;
        if (n - i < len) return std::nullopt;
        if (p[i + 1] < lo || p[i + 1] > hi) return std::nullopt;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
        // Four-byte sequences lie above U+FFFF and need a surrogate pair, so F0 9F 98 80 counts 2
        // and C3 A9 counts 1.
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// Stops early at a cut-off sequence or a full buffer, without splitting a pair, and returns the
// bytes written; the caller can tell a short result by comparing it with twice the unit count.
std::size_t transcode_utf16le(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t capacity) {
    std::size_t i = 0, o = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n && o + 32 <= capacity) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // The first block with a non-ASCII byte ends the fast loop for good; the scalar loop takes
        // the rest.
        if (_mm_movemask_epi8(v) != 0) break;
        // Interleaving with zeros widens each byte: 41 becomes 41 00.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 16), _mm_unpackhi_epi8(v, zero));
        i += 16;
        o += 32;
    }
#endif
    while (i < n) {
        const std::uint8_t b = p[i];
        std::uint32_t cp;
        if (b < 0x80) {
            cp = b;
            i += 1;
        } else if (b < 0xE0) {
            if (i + 2 > n) break;
            cp = (static_cast<std::uint32_t>(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
            i += 2;
        } else if (b < 0xF0) {
            if (i + 3 > n) break;
            cp = (static_cast<std::uint32_t>(b & 0x0F) << 12) | (static_cast<std::uint32_t>(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            i += 3;
        } else {
            if (i + 4 > n) break;
            cp = (static_cast<std::uint32_t>(b & 0x07) << 18) | (static_cast<std::uint32_t>(p[i + 1] & 0x3F) << 12) |
                 (static_cast<std::uint32_t>(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            i += 4;
        }
        if (cp < 0x10000) {
            if (o + 2 > capacity) break;
            out[o] = static_cast<std::uint8_t>(cp);
            out[o + 1] = static_cast<std::uint8_t>(cp >> 8);
            o += 2;
        } else {
            if (o + 4 > capacity) break;
            // U+1F600 leaves 0xF600, giving D83D and DE00. The copies below use the host's byte
            // order, so they rely on it being little-endian.
            const std::uint32_t c = cp - 0x10000;
            const std::uint16_t hi = static_cast<std::uint16_t>(0xD800 + (c >> 10));
            const std::uint16_t lo = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
            std::memcpy(out + o, &hi, 2);
            std::memcpy(out + o + 2, &lo, 2);
            o += 4;
        }
    }
    return o;
}

}  // namespace quorvel::arrow_mssql::direct
