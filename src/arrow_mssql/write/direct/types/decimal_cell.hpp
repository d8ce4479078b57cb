#pragma once
// The TDS decimal cell: data length N (5, 9, 13 or 17, by the value's own digit count), the sign
// byte (1 for v >= 0), then the magnitude in N - 1 little-endian bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvel::arrow_mssql::direct {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

inline u128 pow10_u128(unsigned k) {
    u128 v = 1;
    for (unsigned i = 0; i < k; ++i) v *= 10;
    return v;
}

inline u128 magnitude(i128 v) { return v < 0 ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v); }

// 6, 10, 14 or 18.
inline std::size_t decimal_cell_length(i128 v) {
    const u128 m = magnitude(v);
    if (m < 1000000000ull) return 6;
    if (m < 10000000000000000000ull) return 10;
    constexpr u128 e28 = static_cast<u128>(10000000000000000000ull) * 1000000000ull;
    if (m < e28) return 14;
    return 18;
}

// The shortest cell of any value at `scale`: the client sizes a decimal by its integer digits (at
// least one) plus the scale, so both backends send a small value at a large scale alike.
inline std::size_t decimal_min_cell_length(std::int32_t scale) {
    const std::int32_t precision = scale <= 0 ? 1 : scale >= 38 ? 38 : scale + 1;
    return precision <= 9 ? 6 : precision <= 19 ? 10 : precision <= 28 ? 14 : 18;
}

// Writes the cell of v into exactly decimal_cell_length(v) bytes.
inline void encode_decimal_cell(std::uint8_t* d, i128 v, std::size_t len) {
    const u128 m = magnitude(v);
    d[0] = static_cast<std::uint8_t>(len - 1);
    d[1] = v < 0 ? 0 : 1;
    std::uint8_t bytes[16];
    std::memcpy(bytes, &m, 16);
    switch (len) {
        case 6: std::memcpy(d + 2, bytes, 4); break;
        case 10: std::memcpy(d + 2, bytes, 8); break;
        case 14: std::memcpy(d + 2, bytes, 12); break;
        default: std::memcpy(d + 2, bytes, 16); break;
    }
}

std::string i128_text(i128 v);

}  // namespace quorvel::arrow_mssql::direct
