#pragma once
// Writing rows of ROW tokens: 0xD1, then every cell of the row in plan order; each row ends exactly
// where measured, and no cell is written past its row. Rows are taken in blocks; within a block each
// column writes its cells in one pass at the rows' cursors, so a cell costs no dispatch and the block
// stays in cache. The first failure reported is the first in column order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "arrow_mssql/write/direct/layout.hpp"

namespace quorvel::arrow_mssql::direct {

using ColumnRefs = std::span<const BoundColumn* const>;

// Rows start .. start + count - 1 of the measured batch into `out`, which holds exactly their byte
// total: the ROW token bytes, then the cells. Row offsets (from `out`) are appended to `offsets`.
// Diagnostics count rows from `row_base`.
std::expected<void, DirectError> encode_rows_into(ColumnRefs columns, const MeasuredBatch& measured, std::size_t start,
                                                  std::size_t count, std::uint8_t* out, std::size_t out_length,
                                                  std::size_t row_base, tds_client::client::RowOffsets& offsets);

// The cells of the rows whose ROW tokens begin at `row_offsets` in `payload` (token bytes already
// written): row k's cells run from the byte after its token to the next row's token, the last row's
// to the payload's end. The columns' arrays hold exactly these rows.
std::expected<void, DirectError> write_row_cells(ColumnRefs columns, std::span<const std::size_t> row_offsets,
                                                 std::span<std::uint8_t> payload);

// The range written at the end of the request buffer (diagnostics count rows in the batch); returns
// the row offsets counted from the first byte written.
std::expected<tds_client::client::RowOffsets, DirectError> append_range(std::span<const BoundColumn> columns,
                                                                  const MeasuredBatch& measured, std::size_t start,
                                                                  std::size_t count, tds_client::client::RawRowWriter& writer);

}  // namespace quorvel::arrow_mssql::direct
