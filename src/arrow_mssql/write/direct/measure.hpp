#pragma once
// The measurement of one batch: the encoded length of every ROW token (1 for the token byte plus its
// cells) and their total. Cells are not kept: writing derives each from the same values again.
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "arrow_mssql/write/direct/column.hpp"

namespace quorvel::arrow_mssql::direct {

struct MeasuredBatch {
    std::vector<std::size_t> row_lengths;
    std::size_t row_count = 0;
    std::size_t column_count = 0;
    std::size_t payload_length = 0;
};

// Every bound column's cells, column by column in plan order (in row blocks); the first failure in
// column order ends it. A batch without rows measures to empty tables without asking any column.
std::expected<MeasuredBatch, DirectError> measure_bound_columns(std::span<const BoundColumn> columns,
                                                                std::size_t row_count);

}  // namespace quorvel::arrow_mssql::direct
