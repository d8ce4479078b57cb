#pragma once
// The measurement of one batch: the encoded length of every ROW token (1 for the token byte plus its
// cells) and their total. No per-cell table is kept (it would be more bytes than the rows): the
// measured columns are, and one cell's length is measured again from them when it is asked for.
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "arrow_mssql/write/direct/column.hpp"
#include "support/block_pool.hpp"

namespace quorvel::arrow_mssql::direct {

struct MeasuredBatch {
    // From the block pool: a batch's table is hundreds of KiB, made and freed batch after batch.
    std::vector<std::size_t, support::PooledAllocator<std::size_t>> row_lengths;
    std::vector<BoundColumn> columns;  // the measured columns (shared arrays), plan order
    std::size_t row_count = 0;
    std::size_t column_count = 0;
    std::size_t payload_length = 0;
};

// Every bound column's cells, column by column in plan order (in row blocks); the first failure in
// column order ends it. A batch without rows measures to empty tables without asking any column.
std::expected<MeasuredBatch, DirectError> measure_bound_columns(std::span<const BoundColumn> columns,
                                                                std::size_t row_count);

// The length of the cell of `column` at batch row `row`, measured as for the whole batch.
std::expected<std::size_t, DirectError> measure_cell(const BoundColumn& column, std::size_t row);

// One cell's measured length (row counted in the batch): the range and column are checked first.
std::expected<std::size_t, DirectError> measured_cell_length(const MeasuredBatch& measured, std::size_t row, std::size_t column);

}  // namespace quorvel::arrow_mssql::direct
