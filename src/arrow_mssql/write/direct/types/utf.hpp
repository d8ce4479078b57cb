#pragma once
// UTF-8 to UTF-16LE: counting code units while validating, and transcoding into a sized buffer.
#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::arrow_mssql::direct {

// The UTF-16 code units of valid UTF-8 text (two from U+10000 up), or nullopt for invalid text
// (bad lead or continuation bytes, overlong forms, surrogates, code points above U+10FFFF, truncation).
std::optional<std::size_t> utf16_units(const std::uint8_t* p, std::size_t n);

inline std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    return w;
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

// Whether all n bytes are below 0x80: whole words, the last one overlapping, never past the text.
[[gnu::always_inline]] inline bool is_ascii(const std::uint8_t* p, std::size_t n) {
    if (n >= 8) {
        std::uint64_t acc = load_u64(p + n - 8);
        for (std::size_t i = 0; i + 8 <= n; i += 8) acc |= load_u64(p + i);
        return (acc & 0x8080808080808080ull) == 0;
    }
    if (n >= 4) return ((load_u32(p) | load_u32(p + n - 4)) & 0x80808080u) == 0;
    // 1 to 3 bytes: the first, middle and last cover them all.
    return n == 0 || (p[0] | p[n / 2] | p[n - 1]) < 0x80;
}

// The same, with pure-ASCII text counted inline.
inline std::optional<std::size_t> utf16_units_inline(const std::uint8_t* p, std::size_t n) {
    if (is_ascii(p, n)) return n;
    return utf16_units(p, n);
}

// Writes the text's UTF-16LE code units into `out`, at most `capacity` bytes; returns the bytes
// written. The text is valid UTF-8 (measured first).
std::size_t transcode_utf16le(const std::uint8_t* p, std::size_t n, std::uint8_t* out, std::size_t capacity);

// ASCII text widened into 2n bytes at `out`, in one pass that also checks it; false (with some of
// those 2n bytes written) when a byte is not ASCII. Stores overlap instead of looping over a tail.
[[gnu::always_inline]] inline bool widen_ascii(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    if (n >= 16) {
        for (std::size_t i = 0;; i += 16) {
            if (i + 16 > n) i = n - 16;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(v) != 0) return false;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
            if (i + 16 == n) return true;
        }
    }
    if (n >= 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(a, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n - 16), _mm_unpacklo_epi8(b, zero));
        return true;
    }
    if (n >= 4) {
        const std::uint32_t a = load_u32(p), b = load_u32(p + n - 4);
        if (((a | b) & 0x80808080u) != 0) return false;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(a)), zero));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * n - 8), _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(b)), zero));
        return true;
    }
#endif
    if (n >= 4) {
        std::uint32_t acc = 0;
        for (std::size_t i = 0; i < n; ++i) acc |= p[i];
        if (acc >= 0x80) return false;
        for (std::size_t i = 0; i < n; ++i) {
            out[2 * i] = p[i];
            out[2 * i + 1] = 0;
        }
        return true;
    }
    if (n == 0) return true;
    // 1 to 3 bytes: the first, middle and last unit cover them all.
    const std::uint8_t a = p[0], b = p[n / 2], c = p[n - 1];
    if ((a | b | c) >= 0x80) return false;
    const std::uint16_t ua = a, ub = b, uc = c;
    __builtin_memcpy(out, &ua, 2);
    __builtin_memcpy(out + 2 * (n / 2), &ub, 2);
    __builtin_memcpy(out + 2 * (n - 1), &uc, 2);
    return true;
}

}  // namespace quorvel::arrow_mssql::direct
