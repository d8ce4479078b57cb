/*
 * Turns measured row lengths into byte positions: it splits a batch into row ranges under a byte
 * limit, lays a range out as back-to-back rows, locates cells inside it and allocates the payload
 * with its row tokens in place. A layout is checked as it is built, and finished bytes can be
 * checked again against their token offsets before they are handed on as raw bulk rows. Each row
 * starts with one token byte, followed by its cells in column order. Layouts point into the
 * measured batch instead of copying it, so the batch must outlive them. Size sums are checked for
 * overflow and reported as errors.
 */
#include "arrow_mssql/write/direct/layout.hpp"

#include <format>

namespace quorvel::arrow_mssql::direct {

// Greedy split in row order. With a limit of 100 and row lengths 40, 50, 30, 120, 10, the ranges
// hold rows 0-1, 2, 3 and 4. A row longer than the limit is not refused but gets a range of its
// own, so a range can exceed byte_limit only when it has a single row.
std::expected<std::vector<RowRange>, DirectError> plan_ranges(const MeasuredBatch& measured, std::size_t byte_limit) {
    if (byte_limit == 0) return std::unexpected(invalid_payload("direct row range byte limit must be greater than zero"));
    std::vector<RowRange> ranges;
    RowRange open;
    std::size_t total = 0;
    for (std::size_t r = 0; r < measured.row_lengths.size(); ++r) {
        const std::size_t len = measured.row_lengths[r];
        std::size_t next;
        if (__builtin_add_overflow(total, len, &next)) return std::unexpected(invalid_payload("measured row range length overflowed usize"));
        // The row_count test keeps an oversized first row from closing an empty range.
        if (open.row_count > 0 && next > byte_limit) {
            ranges.push_back(open);
            open = RowRange{r, 1};
            total = len;
        } else {
            // True only for the very first row, because later ranges are opened above with their
            // first row already counted.
            if (open.row_count == 0) open.start_row = r;
            ++open.row_count;
            total = next;
        }
    }
    // The last range is still open when the loop ends. A batch without rows yields an empty list.
    if (open.row_count > 0) ranges.push_back(open);
    return ranges;
}

// The end is exclusive, so an empty range starting right at row_count passes. With 10 rows, start
// 8 and count 3 give end 11 and fail.
std::expected<void, DirectError> check_measured_range(const MeasuredBatch& measured, std::size_t start, std::size_t count) {
    std::size_t end;
    if (__builtin_add_overflow(start, count, &end)) return std::unexpected(invalid_payload("direct row range end overflowed usize"));
    if (end > measured.row_count)
        return std::unexpected(invalid_payload(
            std::format("direct measured row range {}..{} is outside measured row count {}", start, end, measured.row_count)));
    return {};
}

// The range check comes first, which also guarantees that start + count in the loop cannot wrap.
std::expected<std::size_t, DirectError> range_byte_total(const MeasuredBatch& measured, std::size_t start, std::size_t count) {
    if (auto ok = check_measured_range(measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    std::size_t total = 0;
    for (std::size_t r = start; r < start + count; ++r)
        if (__builtin_add_overflow(total, measured.row_lengths[r], &total))
            return std::unexpected(invalid_payload("measured row range length overflowed usize"));
    return total;
}

// Takes both vectors by value and moves them into the result, so no payload bytes are copied here.
// An empty payload is accepted only with no offsets, since any offset would lie outside it.
std::expected<tds_client::client::RawBulkRows, DirectError> validate_row_token_offsets(std::vector<std::uint8_t> payload,
                                                                                      std::vector<std::size_t> row_offsets) {
    if (row_offsets.empty() && !payload.empty())
        return std::unexpected(invalid_payload("non-empty direct payload must include at least one row token offset"));
    for (std::size_t k = 0; k < row_offsets.size(); ++k) {
        const std::size_t off = row_offsets[k];
        // Must precede the read of payload[off] below.
        if (off >= payload.size())
            return std::unexpected(invalid_payload(std::format("row token offset {} is outside payload length {}", off, payload.size())));
        if (k > 0 && off <= row_offsets[k - 1])
            return std::unexpected(invalid_payload(
                std::format("row token offsets must be strictly increasing: {} followed {}", row_offsets[k - 1], off)));
        // Catches offsets that have drifted from the bytes: each one must land on a row token,
        // 0xD1.
        if (payload[off] != 0xD1)
            return std::unexpected(invalid_payload(std::format("row token offset {} points to byte 0x{:02X}, not 0x{:02X}", off, payload[off], 0xD1)));
    }
    return tds_client::client::RawBulkRows{std::move(payload), std::move(row_offsets)};
}

}  // namespace quorvel::arrow_mssql::direct

namespace quorvel::arrow_mssql::direct {

// Offsets are relative to the start of this range's payload, not to the batch. Row lengths 5, 9
// and 4 give offsets 0, 5 and 14 and a payload length of 18.
std::expected<RowLayout, DirectError> build_row_layout(const MeasuredBatch& measured, std::size_t start, std::size_t count) {
    if (auto ok = check_measured_range(measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    RowLayout layout;
    // The layout keeps this pointer, and row_lengths below is a span over the same batch, so
    // neither survives the batch being destroyed or its lengths being resized.
    layout.measured = &measured;
    layout.start_row = start;
    layout.column_count = measured.column_count;
    layout.row_offsets.resize(count);
    layout.row_lengths = std::span(measured.row_lengths).subspan(start, count);
    std::size_t position = 0;
    for (std::size_t k = 0; k < count; ++k) {
        layout.row_offsets[k] = position;
        if (__builtin_add_overflow(position, layout.row_lengths[k], &position))
            return std::unexpected(invalid_payload("direct primitive row layout length overflowed usize"));
    }
    layout.payload_length = position;
    if (auto ok = verify_row_layout(layout); !ok) return std::unexpected(std::move(ok.error()));
    return layout;
}

// Requires the rows to tile the payload exactly: the first starts at 0, each next one starts where
// the previous ends, and the last ends at payload_length. Gaps would leave unwritten bytes in the
// stream, and overlaps would let one row overwrite another.
std::expected<void, DirectError> verify_row_layout(const RowLayout& layout) {
    const auto& offsets = layout.row_offsets;
    const auto& lengths = layout.row_lengths;
    if (offsets.size() != lengths.size())
        return std::unexpected(invalid_payload(
            std::format("row layout has {} row-token offset(s) but {} row length(s)", offsets.size(), lengths.size())));
    if (offsets.empty()) {
        if (layout.payload_length != 0)
            return std::unexpected(invalid_payload(
                std::format("empty row layout cannot describe non-empty payload length {}", layout.payload_length)));
        return {};
    }
    if (offsets[0] != 0) return std::unexpected(invalid_payload(std::format("first row token offset must be 0, got {}", offsets[0])));
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        std::size_t end;
        if (__builtin_add_overflow(offsets[k], lengths[k], &end))
            return std::unexpected(invalid_payload(std::format("row {} offset {} plus length {} overflows usize", k, offsets[k], lengths[k])));
        if (end > layout.payload_length)
            return std::unexpected(invalid_payload(
                std::format("row {} ends at {}, outside payload length {}", k, end, layout.payload_length)));
        if (k + 1 < offsets.size()) {
            if (offsets[k + 1] != end)
                return std::unexpected(invalid_payload(
                    std::format("row {} ends at {}, but next row token offset is {}", k, end, offsets[k + 1])));
        } else if (end != layout.payload_length) {
            return std::unexpected(invalid_payload(
                std::format("last row ends at {}, but payload length is {}", end, layout.payload_length)));
        }
    }
    return {};
}

// Empty result means the product overflowed, which differs from a valid count of 0.
std::optional<std::size_t> cell_count(const RowLayout& layout) {
    std::size_t cells;
    if (__builtin_mul_overflow(layout.row_offsets.size(), layout.column_count, &cells)) return std::nullopt;
    return cells;
}

namespace {

// The cell lengths are those of the measured batch the layout was built from.
std::expected<std::size_t, DirectError> layout_cell_length(const RowLayout& layout, std::size_t row, std::size_t column) {
    if (layout.measured == nullptr) return std::unexpected(invalid_payload("row layout has no measured batch for its cells"));
    // The layout's row is relative to its range, while the measured batch counts from its own
    // first row: with start_row 100, row 2 reads batch row 102.
    return measured_cell_length(*layout.measured, layout.start_row + row, column);
}

// A cell's position once the offset of its first byte is known, checked against the payload.
std::expected<CellPosition, DirectError> placed_cell(const RowLayout& layout, std::size_t row, std::size_t column, std::size_t offset) {
    auto length = layout_cell_length(layout, row, column);
    if (!length) return std::unexpected(std::move(length.error()));
    std::size_t end;
    if (__builtin_add_overflow(offset, *length, &end))
        return std::unexpected(invalid_payload(std::format("cell offset {} plus length {} overflows usize", offset, *length)));
    if (end > layout.payload_length)
        return std::unexpected(invalid_payload(
            std::format("cell at row {} column {} ends at {}, outside payload length {}", row, column, end, layout.payload_length)));
    return CellPosition{row, column, offset, *length};
}

}  // namespace

// Cells are numbered row by row: with 3 columns, n = 7 is row 2, column 1. Only lengths are
// stored, so the offset is found by walking the earlier cells of the row; to visit all cells,
// cell_positions avoids repeating that walk.
std::expected<CellPosition, DirectError> cell_position(const RowLayout& layout, std::size_t n) {
    const auto cells = cell_count(layout);
    // Also covers a layout with zero columns, whose cell count is 0, so the division below never
    // divides by zero.
    if (!cells || n >= *cells)
        return std::unexpected(invalid_payload(std::format("cell index {} is outside the row layout's cells", n)));
    const std::size_t row = n / layout.column_count, column = n % layout.column_count;
    // The extra 1 steps over the row token byte.
    std::size_t offset = layout.row_offsets[row] + 1;
    for (std::size_t c = 0; c < column; ++c) {
        auto before = placed_cell(layout, row, c, offset);
        if (!before) return std::unexpected(std::move(before.error()));
        // Cannot overflow, because placed_cell has already checked that this cell's end fits in
        // the payload.
        offset += before->length;
    }
    return placed_cell(layout, row, column, offset);
}

// Gives the same order as the numbering in cell_position, carrying one running offset through each
// row so that each cell is measured once.
std::expected<std::vector<CellPosition>, DirectError> cell_positions(const RowLayout& layout) {
    const auto cells = cell_count(layout);
    if (!cells) return std::unexpected(invalid_payload("row layout cell count overflowed usize"));
    std::vector<CellPosition> out;
    out.reserve(*cells);
    for (std::size_t row = 0; row < layout.row_offsets.size(); ++row) {
        std::size_t offset = layout.row_offsets[row] + 1;
        for (std::size_t c = 0; c < layout.column_count; ++c) {
            auto cell = placed_cell(layout, row, c, offset);
            if (!cell) return std::unexpected(std::move(cell.error()));
            offset = cell->offset + cell->length;
            out.push_back(*cell);
        }
    }
    return out;
}

// Every byte other than the tokens starts as zero and is left for the cell data.
std::vector<std::uint8_t> allocate_row_payload(const RowLayout& layout) {
    std::vector<std::uint8_t> payload(layout.payload_length);
    // A zero-length last row has its offset equal to the payload size; the bound keeps its token
    // from being written past the end.
    for (const std::size_t offset : layout.row_offsets)
        if (offset < payload.size()) payload[offset] = 0xD1;
    return payload;
}

}  // namespace quorvel::arrow_mssql::direct
