// binary(n) cells: n as 2 bytes, then exactly n bytes; 0xFF 0xFF for null.
#include <format>

#include "arrow_mssql/write/direct/types/cells.hpp"
#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

constexpr const char* kNullMessage = "null value in non-nullable direct fixed-size binary column";

// The width belongs to the array's type, so the outcome is the same for each row; row is used just
// to place the error. The result counts the 2-byte length too: binary(16) gives 18.
std::expected<std::size_t, DirectError> value_length(const arrow::FixedSizeBinaryArray& a, const CellSpec& s, std::size_t row) {
    const auto width = static_cast<std::uint64_t>(a.byte_width());
    if (width != s.length)
        return std::unexpected(value_error(
            s, row, DirectCode::ValueTypeMismatch,
            std::format("fixed-size binary value has {} byte(s), but planned {} requires exactly {}", width, s.sql_type, s.length)));
    // The length is stored through a u16 cast further down, which would silently drop the high
    // bits of anything larger.
    if (s.length > 0xFFFF) return std::unexpected(invalid_payload("fixed-size binary length does not fit u16"));
    return static_cast<std::size_t>(s.length) + 2;
}

}  // namespace

Measured measure_fixed_size_binary(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*col.array);
    // The row index is ignored because no value has to be read: the length follows from the type
    // alone.
    return measure_cells(col, first, count, column, stride, table, 2, kNullMessage,
                         [&](std::int64_t, std::size_t r) { return value_length(a, col.spec, r); });
}

Measured write_fixed_size_binary(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*col.array);
    const CellSpec& s = col.spec;
    return write_cells(col, first_row, count, t, 2, 0xFF, "null fixed-size binary", kNullMessage,
                       [&](std::int64_t row, std::size_t diag, std::size_t m, std::uint8_t* d) -> Measured {
                           auto l = value_length(a, s, diag);
                           if (!l) return std::unexpected(std::move(l.error()));
                           // The length handed in has to equal the one worked out here. The test
                           // stands before the first store, so on a mismatch this callback leaves
                           // d untouched.
                           if (m != *l) return std::unexpected(cell_length_mismatch("fixed-size binary", diag, t.column, m, *l));
                           cells::store_u16(d, static_cast<std::uint16_t>(s.length));
                           // value_length has shown byte_width() equal to s.length, so the copy
                           // reads exactly one value and fills the cell behind its 2-byte length.
                           std::memcpy(d + 2, a.GetValue(row), s.length);
                           return {};
                       });
}

}  // namespace quorvel::arrow_mssql::direct
