// binary(n) cells: n as 2 bytes, then exactly n bytes; 0xFF 0xFF for null.
#include <format>

#include "arrow_mssql/write/direct/types/cells.hpp"
#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

constexpr const char* kNullMessage = "null value in non-nullable direct fixed-size binary column";

std::expected<std::size_t, DirectError> value_length(const arrow::FixedSizeBinaryArray& a, const CellSpec& s, std::size_t row) {
    const auto width = static_cast<std::uint64_t>(a.byte_width());
    if (width != s.length)
        return std::unexpected(value_error(
            s, row, DirectCode::ValueTypeMismatch,
            std::format("fixed-size binary value has {} byte(s), but planned {} requires exactly {}", width, s.sql_type, s.length)));
    if (s.length > 0xFFFF) return std::unexpected(invalid_payload("fixed-size binary length does not fit u16"));
    return static_cast<std::size_t>(s.length) + 2;
}

// Every value's cell length when the array's width is the planned one, else kFullRoute.
std::size_t fixed_length(const arrow::FixedSizeBinaryArray& a, const CellSpec& s) {
    const auto width = static_cast<std::uint64_t>(a.byte_width());
    return width == s.length && s.length <= 0xFFFF ? static_cast<std::size_t>(s.length) + 2 : kFullRoute;
}

}  // namespace

Measured measure_fixed_size_binary(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*col.array);
    const std::size_t fixed = fixed_length(a, col.spec);
    return measure_cells(col, first, count, row_lengths, 2, kNullMessage, [&](std::int64_t) { return fixed; },
                         [&](std::int64_t, std::size_t r) { return value_length(a, col.spec, r); });
}

Measured write_fixed_size_binary(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*col.array);
    const CellSpec& s = col.spec;
    const std::size_t fixed = fixed_length(a, s);
    return write_cells(col, first_row, count, t, 2, 0xFF, "null fixed-size binary", kNullMessage,
                       [&a, fixed](std::int64_t row, std::uint8_t* d, std::size_t room) {
                           if (fixed > room) return kFullRoute;
                           cells::store_u16(d, static_cast<std::uint16_t>(fixed - 2));
                           std::memcpy(d + 2, a.GetValue(row), fixed - 2);
                           return fixed;
                       },
                       [&](std::int64_t row, std::size_t diag, std::uint8_t* d, std::size_t room) -> std::expected<std::size_t, DirectError> {
                           auto l = value_length(a, s, diag);
                           if (!l) return std::unexpected(std::move(l.error()));
                           if (*l > room) return std::unexpected(cell_overrun("fixed-size binary", diag, t.column, *l, room));
                           cells::store_u16(d, static_cast<std::uint16_t>(s.length));
                           std::memcpy(d + 2, a.GetValue(row), s.length);
                           return *l;
                       });
}

}  // namespace quorvel::arrow_mssql::direct
