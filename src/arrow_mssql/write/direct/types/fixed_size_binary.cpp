// binary(n) cells: n as 2 bytes, then exactly n bytes; 0xFF 0xFF for null.
#include <format>

#include "arrow_mssql/write/direct/types/cells.hpp"
#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

DirectError null_error(const CellSpec& s, std::size_t row) {
    return value_error(s, row, DirectCode::NullInNonNullableColumn, "null value in non-nullable direct fixed-size binary column");
}

std::expected<std::size_t, DirectError> value_length(const arrow::FixedSizeBinaryArray& a, const CellSpec& s, std::size_t row) {
    const auto width = static_cast<std::uint64_t>(a.byte_width());
    if (width != s.length)
        return std::unexpected(value_error(
            s, row, DirectCode::ValueTypeMismatch,
            std::format("fixed-size binary value has {} byte(s), but planned {} requires exactly {}", width, s.sql_type, s.length)));
    if (s.length > 0xFFFF) return std::unexpected(invalid_payload("fixed-size binary length does not fit u16"));
    return static_cast<std::size_t>(s.length) + 2;
}

}  // namespace

Measured measure_fixed_size_binary(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*col.array);
    const CellSpec& s = col.spec;
    const std::size_t n = first + count;
    for (std::size_t r = first; r < n; ++r) {
        std::size_t len = 2;
        if (a.IsNull(static_cast<std::int64_t>(r))) {
            if (!s.nullable) return std::unexpected(null_error(s, r));
        } else {
            auto l = value_length(a, s, r);
            if (!l) return std::unexpected(std::move(l.error()));
            len = *l;
        }
        table[r * stride + column] = len;
    }
    return {};
}

Measured write_fixed_size_binary(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*col.array);
    const CellSpec& s = col.spec;
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = static_cast<std::int64_t>(first_row + i);
        const std::size_t diag = first_row + i - t.row_base;
        const std::size_t m = t.lengths[i * t.stride + t.column];
        std::uint8_t* d = t.base + t.cursors[i];
        if (a.IsNull(row)) {
            if (!s.nullable) return std::unexpected(null_error(s, diag));
            if (m != 2) return std::unexpected(cell_length_mismatch("null fixed-size binary", diag, t.column, m, 2));
            d[0] = d[1] = 0xFF;
            t.cursors[i] += 2;
            continue;
        }
        auto l = value_length(a, s, diag);
        if (!l) return std::unexpected(std::move(l.error()));
        if (m != *l) return std::unexpected(cell_length_mismatch("fixed-size binary", diag, t.column, m, *l));
        cells::store_u16(d, static_cast<std::uint16_t>(s.length));
        std::memcpy(d + 2, a.GetValue(row), s.length);
        t.cursors[i] += m;
    }
    return {};
}

}  // namespace quorvel::arrow_mssql::direct
