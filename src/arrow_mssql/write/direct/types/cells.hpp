#pragma once
// Little-endian stores into a destination whose size the caller has already checked.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::arrow_mssql::direct::cells {

static_assert(std::endian::native == std::endian::little, "cell stores assume a little-endian host");

inline void store_u16(std::uint8_t* d, std::uint16_t v) { std::memcpy(d, &v, 2); }
inline void store_u32(std::uint8_t* d, std::uint32_t v) { std::memcpy(d, &v, 4); }
inline void store_u64(std::uint8_t* d, std::uint64_t v) { std::memcpy(d, &v, 8); }
// The low `n` (at most 8) bytes of v; the common widths as fixed-size copies (no library call).
inline void store_low(std::uint8_t* d, std::uint64_t v, std::size_t n) {
    std::uint8_t tmp[8];
    std::memcpy(tmp, &v, 8);
    switch (n) {
        case 3: std::memcpy(d, tmp, 3); break;
        case 4: std::memcpy(d, tmp, 4); break;
        case 5: std::memcpy(d, tmp, 5); break;
        default: std::memcpy(d, tmp, n); break;
    }
}

}  // namespace quorvel::arrow_mssql::direct::cells
