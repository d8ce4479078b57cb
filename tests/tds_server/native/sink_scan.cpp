// Counts ROW tokens of a TDS BulkLoad payload without keeping their values (sink mode of the test server).
// Value layouts follow MS-TDS 2.2.5.2 (fixed-length, BYTELEN, USHORTLEN and PLP data).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

enum Layout : std::uint8_t { Fixed = 0, ByteLen = 1, UShortLen = 2, Plp = 3 };

constexpr std::uint8_t kRowToken = 0xD1;
constexpr std::uint8_t kDoneToken = 0xFD;
constexpr std::size_t kDoneSize = 13;

// Returns the end of the value starting at pos, or 0 when the buffer ends first.
std::size_t skip_value(const std::uint8_t* buf, std::size_t len, std::size_t pos, std::uint8_t layout,
                       std::uint32_t size) {
    switch (layout) {
    case Fixed:
        return len - pos >= size ? pos + size : 0;
    case ByteLen:
        if (pos >= len) return 0;
        return len - pos - 1 >= buf[pos] ? pos + 1 + buf[pos] : 0;
    case UShortLen: {
        if (len - pos < 2) return 0;
        const std::size_t n = static_cast<std::size_t>(buf[pos]) | (static_cast<std::size_t>(buf[pos + 1]) << 8);
        if (n == 0xFFFF) return pos + 2;
        return len - pos - 2 >= n ? pos + 2 + n : 0;
    }
    case Plp: {
        if (len - pos < 8) return 0;
        std::uint64_t total = 0;
        std::memcpy(&total, buf + pos, 8);
        pos += 8;
        if (total == ~std::uint64_t{0}) return pos;
        for (;;) {
            if (len - pos < 4) return 0;
            std::uint32_t chunk = 0;
            std::memcpy(&chunk, buf + pos, 4);
            pos += 4;
            if (chunk == 0) return pos;
            if (len - pos < chunk) return 0;
            pos += chunk;
        }
    }
    default:
        return 0;
    }
}

}  // namespace

// Scans whole ROW tokens from buf[start..len). Writes the offset after the last whole token to *end and
// sets *done when a DONE token ended the data. Returns the row count, or -1 for a token that is neither
// ROW nor DONE. Little-endian host assumed (x86-64 and arm64), like the wire.
extern "C" __attribute__((visibility("default"))) long long qv_sink_scan(
    const std::uint8_t* buf, std::size_t len, std::size_t start, const std::uint8_t* layouts,
    const std::uint32_t* sizes, std::size_t ncols, std::size_t* end, int* done) {
    long long rows = 0;
    std::size_t pos = start;
    *done = 0;
    while (pos < len) {
        if (buf[pos] == kDoneToken) {
            if (len - pos < kDoneSize) break;
            pos += kDoneSize;
            *done = 1;
            break;
        }
        if (buf[pos] != kRowToken) {
            *end = pos;
            return -1;
        }
        std::size_t p = pos + 1;
        bool whole = true;
        for (std::size_t c = 0; c < ncols; ++c) {
            const std::size_t next = skip_value(buf, len, p, layouts[c], sizes[c]);
            if (next == 0) {
                whole = false;
                break;
            }
            p = next;
        }
        if (!whole) break;
        pos = p;
        ++rows;
    }
    *end = pos;
    return rows;
}
