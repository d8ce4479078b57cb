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

// "{what} cell at row {row} column {column} has length {length}, expected {expected}"
DirectError cell_length_mismatch(const char* what, std::size_t row, std::size_t column, std::size_t length,
                                 std::size_t expected);

}  // namespace quorvel::arrow_mssql::direct
