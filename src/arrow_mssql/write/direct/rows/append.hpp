#pragma once
// The writer's entry points for one measured batch: cutting it into row ranges, and encoding a range
// as a finished payload or straight into the bulk request's buffer.
#include <arrow/api.h>

#include <cstddef>
#include <expected>
#include <vector>

#include "arrow_mssql/write/direct/binding.hpp"
#include "arrow_mssql/write/direct/layout.hpp"
#include "arrow_mssql/write/direct/rows/range.hpp"
#include "tds_client/client/bulk.hpp"

namespace quorvel::arrow_mssql {

using RowRange = direct::RowRange;
using RowLayout = direct::RowLayout;
using CellPosition = direct::CellPosition;
using FixedWidthColumn = direct::FixedWidthColumn;
using FixedWidthRowPlan = direct::FixedWidthRowPlan;
using direct::allocate_row_payload;
using direct::build_row_layout;
using direct::encode_fixed_width_payload;
using direct::encode_fixed_width_rows;
using direct::fill_direct_cells;
inline constexpr std::size_t kDirectRangeByteLimit = direct::kDirectRangeByteLimit;

std::expected<std::vector<RowRange>, MssqlWriteError> plan_row_ranges(const MeasuredBatch& measured, std::size_t byte_limit);
std::expected<std::size_t, MssqlWriteError> slice_measured_range(const MeasuredBatch& measured, std::size_t start, std::size_t count);

// Rows start .. start + count - 1 as one RawBulkRows payload (an empty range gives an empty one):
// the batch sliced to the range is bound and laid out, then written by the fixed-width encoder when
// every column is fixed width, else filled through the layout.
std::expected<tds_client::client::RawBulkRows, MssqlWriteError> encode_direct_range(const DirectEncoder& encoder,
                                                                                   const arrow::RecordBatch& batch,
                                                                                   const MeasuredBatch& measured,
                                                                                   std::size_t start, std::size_t count);

// The row encoder of the client's in-place path: writes the range's ROW tokens through `writer` and
// returns their offsets, counted from the first byte written.
std::expected<tds_client::client::RowOffsets, MssqlWriteError> append_direct_rows(const DirectEncoder& encoder,
                                                                           const arrow::RecordBatch& batch,
                                                                           const MeasuredBatch& measured, std::size_t start,
                                                                           std::size_t count,
                                                                           tds_client::client::RawRowWriter& writer);

}  // namespace quorvel::arrow_mssql
