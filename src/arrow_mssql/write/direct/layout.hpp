#pragma once
// Row ranges of a measured batch: consecutive runs of whole rows whose ROW tokens stay within a
// byte limit (a longer row is a range of its own), the layout of a range's payload, and the checks
// of a range and its payload.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "arrow_mssql/write/direct/measure.hpp"
#include "tds_client/client/bulk.hpp"

namespace quorvel::arrow_mssql::direct {

inline constexpr std::size_t kDirectRangeByteLimit = 8'388'608;

struct RowRange {
    std::size_t start_row = 0;
    std::size_t row_count = 0;
    bool operator==(const RowRange&) const = default;
};

std::expected<std::vector<RowRange>, DirectError> plan_ranges(const MeasuredBatch& measured, std::size_t byte_limit);
// The byte total of rows start .. start + count - 1.
std::expected<std::size_t, DirectError> range_byte_total(const MeasuredBatch& measured, std::size_t start, std::size_t count);
std::expected<void, DirectError> check_measured_range(const MeasuredBatch& measured, std::size_t start, std::size_t count);
// Where one cell of a range goes: row within the range, plan position, payload offset, length.
struct CellPosition {
    std::size_t row = 0;
    std::size_t column = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool operator==(const CellPosition&) const = default;
};

// The layout of one range's payload: each ROW token's offset and length. Kept compact, since one
// record per cell would be more bytes than the payload itself: the row lengths are a view of the
// measured batch's, and the cells (row-major, one per row and plan column) are not stored. Each
// row's first cell is one byte after its row offset, the next begins where the previous ends, and a
// cell's length is measured again from the measured batch when it is asked for (`cell_position`,
// `cell_positions`). The layout borrows the measured batch, which must outlive it.
struct RowLayout {
    std::vector<std::size_t> row_offsets;
    std::span<const std::size_t> row_lengths;
    std::size_t payload_length = 0;
    const MeasuredBatch* measured = nullptr;
    std::size_t start_row = 0;     // the range's first row in the batch
    std::size_t column_count = 0;
};

// The layout of rows start .. start + count - 1, verified (`verify_row_layout`).
std::expected<RowLayout, DirectError> build_row_layout(const MeasuredBatch& measured, std::size_t start, std::size_t count);
// The rows of a layout follow each other from offset 0 to the payload's end.
std::expected<void, DirectError> verify_row_layout(const RowLayout& layout);
// rows × columns, or nothing when that overflows.
std::optional<std::size_t> cell_count(const RowLayout& layout);
// Cell n: row n / C, column n mod C (C the column count).
std::expected<CellPosition, DirectError> cell_position(const RowLayout& layout, std::size_t n);
// Every cell, row-major (for checks and tests; the encoders never build this list).
std::expected<std::vector<CellPosition>, DirectError> cell_positions(const RowLayout& layout);
// payload_length zero bytes with the ROW token byte 0xD1 at every row offset.
std::vector<std::uint8_t> allocate_row_payload(const RowLayout& layout);

// Checks that `row_offsets` mark ROW tokens of `payload`, strictly increasing, and hands both back.
std::expected<tds_client::client::RawBulkRows, DirectError> validate_row_token_offsets(std::vector<std::uint8_t> payload,
                                                                                      std::vector<std::size_t> row_offsets);

}  // namespace quorvel::arrow_mssql::direct
