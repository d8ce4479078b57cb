#pragma once
// The per-family operations behind measuring and writing. Measuring adds the length of the cells of
// rows first .. first + count - 1 of a column to those rows' lengths (`row_lengths` points at the
// entry of row `first`). Writing puts the cells of rows first_row .. first_row + count - 1 at their row cursors; a
// cell is written only when it fits in what is left of its row, so a measurement that disagrees
// with the batch can never write past a row.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>

#include "arrow_mssql/write/direct/column.hpp"

namespace quorvel::arrow_mssql::direct {

struct CellTarget {
    std::uint8_t* base = nullptr;       // start of the payload
    std::size_t* cursors = nullptr;     // write position of each row, advanced past each cell
    const std::size_t* ends = nullptr;  // end of each row of the block (a cursor never passes it)
    std::size_t column = 0;             // plan position
    std::size_t row_base = 0;           // subtracted from batch rows in diagnostics
};

using Measured = std::expected<void, DirectError>;

Measured measure_primitive(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths);
Measured write_primitive(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_decimal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths);
Measured write_decimal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_uint64_decimal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths);
Measured write_uint64_decimal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_variable_width(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths);
Measured write_variable_width(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_fixed_size_binary(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths);
Measured write_fixed_size_binary(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_temporal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths);
Measured write_temporal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);

// "{what} cell at row {row} column {column} needs {length} byte(s), {room} left in the row"
DirectError cell_overrun(const char* what, std::size_t row, std::size_t column, std::size_t length, std::size_t room);

// A null cell at row i of the block: refused in a column that is not nullable (`null_message`), else
// `length` bytes of `fill`.
Measured put_null_cell(const CellSpec& s, const CellTarget& t, std::size_t i, std::size_t diag, std::size_t length,
                       std::uint8_t fill, const char* what, const char* null_message);

// What a fast path returns when the value needs the full route (an unusual value, or a failure).
inline constexpr std::size_t kFullRoute = ~std::size_t{0};

// The loop every family measures with: a null row takes `null_length` (or the null error in a column
// that is not nullable); a value row takes what `fast(row)` returns, or, for kFullRoute, what
// `value(row, diag_row)` returns (the route that also builds every failure).
template <class Fast, class Value>
Measured measure_cells(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths,
                       std::size_t null_length, const char* null_message, Fast&& fast, Value&& value) {
    const Validity valid(*col.array);
    if (!col.spec.nullable && valid.any()) {
        // A null is refused here; the branch is never taken for good data.
        for (std::size_t r = first; r < first + count; ++r)
            if (valid.is_null(static_cast<std::int64_t>(r))) [[unlikely]]
                return std::unexpected(value_error(col.spec, r, DirectCode::NullInNonNullableColumn, null_message));
    }
    for (std::size_t r = first; r < first + count; ++r) {
        // The value slot of a null is read too (it is there, whatever it holds), so that the null
        // picks the length without a branch; only a value that needs the full route branches.
        const bool present = !valid.is_null(static_cast<std::int64_t>(r));
        std::size_t len = fast(static_cast<std::int64_t>(r));
        if (len == kFullRoute && present) [[unlikely]] {
            auto l = value(static_cast<std::int64_t>(r), r);
            if (!l) return std::unexpected(std::move(l.error()));
            len = *l;
        }
        row_lengths[r - first] += present ? len : null_length;
    }
    return {};
}

// The loop every family writes with: a null row through put_null_cell, a value row through
// `fast(row, destination, room)`, or for kFullRoute `value(row, diag_row, destination, room)`; both
// write the cell only if it fits in `room` bytes and return its length.
template <class Fast, class Value>
Measured write_cells(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t, std::size_t null_length,
                     std::uint8_t null_fill, const char* null_what, const char* null_message, Fast&& fast, Value&& value) {
    // Everything the loop reads is held in locals: byte stores into the payload could alias any
    // field reached through a pointer, which the compiler would then load again for every cell.
    const Validity valid(*col.array);
    std::uint8_t* const base = t.base;
    std::size_t* const cursors = t.cursors;
    const std::size_t* const ends = t.ends;
    const bool nullable = col.spec.nullable;
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = static_cast<std::int64_t>(first_row + i);
        const std::size_t at = cursors[i];
        const std::size_t room = ends[i] - at;
        if (valid.is_null(row)) {
            if (!nullable || room < null_length) [[unlikely]]
                return put_null_cell(col.spec, t, i, first_row + i - t.row_base, null_length, null_fill, null_what, null_message);
            std::memset(base + at, null_fill, null_length);
            cursors[i] = at + null_length;
            continue;
        }
        std::size_t n = fast(row, base + at, room);
        if (n == kFullRoute) [[unlikely]] {
            const std::size_t diag = first_row + i - t.row_base;
            auto full = value(row, diag, base + at, room);
            if (!full) return std::unexpected(std::move(full.error()));
            n = *full;
        }
        cursors[i] = at + n;
    }
    return {};
}

}  // namespace quorvel::arrow_mssql::direct
