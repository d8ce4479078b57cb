#pragma once
// The measurement of one batch: the encoded length of every cell (row-major, row r and plan column c
// at r × column_count + c) and of every ROW token (1 for the token byte plus its cells).
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "arrow_mssql/write/direct/column.hpp"

namespace quorvel::arrow_mssql::direct {

struct MeasuredBatch {
    std::vector<std::size_t> cell_lengths;
    std::vector<std::size_t> row_lengths;
    std::size_t row_count = 0;
    std::size_t column_count = 0;
    std::size_t payload_length = 0;
};

// Every bound column's cells, column by column in plan order; the first failure ends it.
std::expected<std::vector<std::size_t>, DirectError> measure_direct_cells(std::span<const BoundColumn> columns,
                                                                          std::size_t row_count);
std::expected<MeasuredBatch, DirectError> measure_row_lengths(std::size_t row_count, std::size_t column_count,
                                                              std::vector<std::size_t> cell_lengths);
// Both steps; a batch without rows measures to empty tables without asking any column.
std::expected<MeasuredBatch, DirectError> measure_bound_columns(std::span<const BoundColumn> columns,
                                                                std::size_t row_count);

}  // namespace quorvel::arrow_mssql::direct
