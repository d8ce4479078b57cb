#pragma once
// Writing a measured row range as ROW tokens: 0xD1, then every cell of the row in plan order, each
// exactly as long as measured. Rows are taken in blocks; within a block each column writes its cells
// in one pass at the rows' cursors, so a cell costs no dispatch and the block stays in cache.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "arrow_mssql/write/direct/layout.hpp"

namespace quorvel::arrow_mssql::direct {

// Writes rows start .. start + count - 1 into `out`, which holds exactly their byte total. Row
// offsets (from `out`) are appended to `offsets`. Diagnostics count rows from `row_base`.
std::expected<void, DirectError> encode_rows_into(std::span<const BoundColumn> columns, const MeasuredBatch& measured,
                                                  std::size_t start, std::size_t count, std::uint8_t* out,
                                                  std::size_t out_length, std::size_t row_base,
                                                  std::vector<std::size_t>& offsets);

// The whole range as one payload (diagnostics count rows from the range's first row).
std::expected<tds_client::client::RawBulkRows, DirectError> encode_range_payload(std::span<const BoundColumn> columns,
                                                                                const MeasuredBatch& measured,
                                                                                std::size_t start, std::size_t count);

// The range written at the end of the request buffer (diagnostics count rows in the batch); returns
// the row offsets counted from the first byte written.
std::expected<std::vector<std::size_t>, DirectError> append_range(std::span<const BoundColumn> columns,
                                                                  const MeasuredBatch& measured, std::size_t start,
                                                                  std::size_t count, tds_client::client::RawRowWriter& writer);

}  // namespace quorvel::arrow_mssql::direct
