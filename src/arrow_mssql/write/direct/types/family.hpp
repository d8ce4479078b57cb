#pragma once
// The per-family operations behind measuring and writing. Measuring stores the length of the cells
// of rows first .. first + count - 1 of a column at entry row × stride + column of the batch's table. Writing puts the cells of rows
// first_row .. first_row + count - 1 at their row cursors, each exactly as long as measured.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "arrow_mssql/write/direct/column.hpp"

namespace quorvel::arrow_mssql::direct {

struct CellTarget {
    std::uint8_t* base = nullptr;          // start of the payload
    std::size_t* cursors = nullptr;        // write position of each row, advanced past each cell
    const std::size_t* lengths = nullptr;  // measured table at row first_row, column 0
    std::size_t stride = 0;                // column count
    std::size_t column = 0;                // plan position
    std::size_t row_base = 0;              // subtracted from batch rows in diagnostics
};

using Measured = std::expected<void, DirectError>;

Measured measure_primitive(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table);
Measured write_primitive(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_decimal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table);
Measured write_decimal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_uint64_decimal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table);
Measured write_uint64_decimal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_variable_width(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table);
Measured write_variable_width(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_fixed_size_binary(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table);
Measured write_fixed_size_binary(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);
Measured measure_temporal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table);
Measured write_temporal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t);

// A null cell at row i of the block: refused in a column that is not nullable (`null_message`), else
// `length` bytes of `fill` once the measured length `m` is checked.
Measured put_null_cell(const CellSpec& s, const CellTarget& t, std::size_t i, std::size_t diag, std::size_t m,
                       std::size_t length, std::uint8_t fill, const char* what, const char* null_message);

// The loop every family measures with: a null row takes `null_length` (or the null error in a column
// that is not nullable); a value row takes what `value(row, diag_row)` returns.
template <class Value>
Measured measure_cells(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride,
                       std::size_t* table, std::size_t null_length, const char* null_message, Value&& value) {
    const Validity valid(*col.array);
    for (std::size_t r = first; r < first + count; ++r) {
        std::size_t len = null_length;
        if (valid.is_null(static_cast<std::int64_t>(r))) {
            if (!col.spec.nullable) return std::unexpected(value_error(col.spec, r, DirectCode::NullInNonNullableColumn, null_message));
        } else {
            auto l = value(static_cast<std::int64_t>(r), r);
            if (!l) return std::unexpected(std::move(l.error()));
            len = *l;
        }
        table[r * stride + column] = len;
    }
    return {};
}

// The loop every family writes with: a null row through put_null_cell, a value row through
// `value(row, diag_row, measured_length, destination)`, which checks the length and writes exactly it.
template <class Value>
Measured write_cells(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t, std::size_t null_length,
                     std::uint8_t null_fill, const char* null_what, const char* null_message, Value&& value) {
    const Validity valid(*col.array);
    const std::size_t* const lengths = t.lengths + t.column;
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = static_cast<std::int64_t>(first_row + i);
        const std::size_t diag = first_row + i - t.row_base;
        const std::size_t m = lengths[i * t.stride];
        if (valid.is_null(row)) {
            if (auto ok = put_null_cell(col.spec, t, i, diag, m, null_length, null_fill, null_what, null_message); !ok) return ok;
            continue;
        }
        if (auto ok = value(row, diag, m, t.base + t.cursors[i]); !ok) return ok;
        t.cursors[i] += m;
    }
    return {};
}

// "{what} cell at row {row} column {column} has length {length}, expected {expected}"
DirectError cell_length_mismatch(const char* what, std::size_t row, std::size_t column, std::size_t length,
                                 std::size_t expected);

}  // namespace quorvel::arrow_mssql::direct
