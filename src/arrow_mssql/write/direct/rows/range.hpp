#pragma once
// Whole-range encoding: one range's complete payload. When every column is of a fixed-width kind the
// fixed-width encoder writes it column by column from each row's first-cell offset; otherwise the
// payload is allocated from the range's layout (ROW token bytes in place) and every cell is filled
// at its position. Both give the bytes of in-place appending.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "arrow_mssql/write/direct/layout.hpp"

namespace quorvel::arrow_mssql::direct {

// One column of an all-fixed-width plan (the encoder reads nothing but the bound column).
struct FixedWidthColumn {
    const BoundColumn* bound = nullptr;
};

struct FixedWidthRowPlan {
    std::vector<std::size_t> row_offsets;
    std::size_t payload_length = 0;
    // Each row's first cell is the byte after its ROW token (also in a plan without columns), so the
    // first-cell offsets are derived rather than stored.
    std::size_t first_cell_offset(std::size_t row) const { return row_offsets[row] + 1; }
};

// `columns` are bound to the range's rows (`row_count` of them). No result: a column is not of a
// fixed-width kind, and the range must be filled through its layout, which is left as it was. With a
// result, the layout's row offsets have moved into it (the range needs them once).
std::expected<std::optional<tds_client::client::RawBulkRows>, DirectError> encode_fixed_width_rows(
    std::span<const BoundColumn> columns, std::size_t row_count, RowLayout& layout);
std::expected<std::optional<tds_client::client::RawBulkRows>, DirectError> encode_fixed_width_payload(
    std::span<const FixedWidthColumn> columns, FixedWidthRowPlan row_plan);

// Writes every cell of the range at its position in `payload` (allocated from the layout).
std::expected<void, DirectError> fill_direct_cells(std::span<const BoundColumn> columns, const RowLayout& layout,
                                                   std::span<std::uint8_t> payload);

// Rows start .. start + count - 1 of the measured batch as one payload; `columns` are bound to
// exactly those rows (diagnostics count rows from the range's first row).
std::expected<tds_client::client::RawBulkRows, DirectError> encode_measured_range(std::span<const BoundColumn> columns,
                                                                                 const MeasuredBatch& measured,
                                                                                 std::size_t start, std::size_t count);
// The same with columns bound to the whole batch (each is sliced to the range).
std::expected<tds_client::client::RawBulkRows, DirectError> encode_range_payload(std::span<const BoundColumn> columns,
                                                                                const MeasuredBatch& measured,
                                                                                std::size_t start, std::size_t count);

}  // namespace quorvel::arrow_mssql::direct
