/*
 * Turns a range of measured rows into one contiguous payload of ROW tokens and cells. Columns
 * bound to the whole batch are first sliced to the range; the layout built from the measurement
 * then gives each row's offset and the total length. The fixed-width route is tried first, and its
 * empty result means "not applicable" rather than failure, so the same layout then serves the
 * general route. Both routes need the tokens in place before write_row_cells runs, and both give
 * up the row offsets only in the last step, to validate_row_token_offsets.
 */
#include "arrow_mssql/write/direct/rows/range.hpp"

#include <format>

#include "arrow_mssql/write/direct/rows/encode.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

// A family not listed here is sent to the layout route, which does not test the kind.
bool is_fixed_width(BoundKind kind) {
    switch (cell_family(kind)) {
        case CellFamily::Primitive:
        case CellFamily::FixedSizeBinary:
        case CellFamily::Temporal: return true;
        default: return false;
    }
}

// The pointers refer to the caller's columns, so the result must not outlive them. Their order is
// the plan order, which is also the order of the cells in a row.
std::vector<const BoundColumn*> refs_of(std::span<const BoundColumn> columns) {
    std::vector<const BoundColumn*> refs;
    refs.reserve(columns.size());
    for (const auto& c : columns) refs.push_back(&c);
    return refs;
}

}  // namespace

std::expected<std::optional<tds_client::client::RawBulkRows>, DirectError> encode_fixed_width_rows(
    std::span<const BoundColumn> columns, std::size_t row_count, RowLayout& layout) {
    const std::size_t rows = layout.row_offsets.size();
    // Checked before the kinds, so a wrong row count is an error even when the plan would have
    // been declined.
    if (row_count != rows)
        return std::unexpected(invalid_payload(
            std::format("fixed-width row layout has {} row(s) but bound batch has {} row(s)", rows, row_count)));
    std::vector<FixedWidthColumn> fixed;
    fixed.reserve(columns.size());
    for (const auto& c : columns) {
        // Declining has to happen before anything is moved out of the layout, because the caller
        // goes on to use it.
        if (!is_fixed_width(c.spec.kind)) return std::nullopt;
        fixed.push_back(FixedWidthColumn{&c});
    }
    std::size_t cells;
    if (__builtin_mul_overflow(rows, columns.size(), &cells))
        return std::unexpected(invalid_payload("fixed-width row layout cell count overflowed usize"));
    // The layout's cells are row-major, cell n for row n / C and column n mod C, by construction;
    // only their number can disagree (a layout of another plan).
    if (const auto held = cell_count(layout); !held || *held != cells)
        return std::unexpected(invalid_payload(std::format("fixed-width row layout has {} cell position(s), expected {}",
                                                           held.value_or(0), cells)));
    // Every kind was checked above, so the callee cannot decline once the offsets have left the
    // layout.
    return encode_fixed_width_payload(fixed, FixedWidthRowPlan{std::move(layout.row_offsets), layout.payload_length});
}

std::expected<std::optional<tds_client::client::RawBulkRows>, DirectError> encode_fixed_width_payload(
    std::span<const FixedWidthColumn> columns, FixedWidthRowPlan row_plan) {
    std::vector<const BoundColumn*> refs;
    refs.reserve(columns.size());
    for (const auto& c : columns) {
        // The null test comes first because the kind is read through the pointer.
        if (c.bound == nullptr || !is_fixed_width(c.bound->spec.kind)) return std::nullopt;
        refs.push_back(c.bound);
    }
    // Sized exactly: write_row_cells takes the payload's end as the end of the last row.
    std::vector<std::uint8_t> payload(row_plan.payload_length);
    for (const std::size_t offset : row_plan.row_offsets) {
        // Tested before the store: in a payload of 10 bytes offset 9 is accepted and 10 refused.
        if (offset >= payload.size())
            return std::unexpected(invalid_payload(std::format("row token offset {} is outside payload length {}", offset, payload.size())));
        payload[offset] = 0xD1;
    }
    // The offsets serve as both starts and ends here, so they may be moved only afterwards. With
    // offsets 0 and 7 in 15 bytes, the cells of row 0 take bytes 1 to 6 and those of row 1 bytes 8
    // to 14.
    if (auto ok = write_row_cells(refs, row_plan.row_offsets, payload); !ok) return std::unexpected(std::move(ok.error()));
    auto raw = validate_row_token_offsets(std::move(payload), std::move(row_plan.row_offsets));
    if (!raw) return std::unexpected(std::move(raw.error()));
    return std::move(*raw);
}

std::expected<void, DirectError> fill_direct_cells(std::span<const BoundColumn> columns, const RowLayout& layout,
                                                   std::span<std::uint8_t> payload) {
    // A payload of another size would shift the end of the last row, and another column count
    // would leave the cells out of step with the layout.
    if (payload.size() != layout.payload_length || layout.column_count != columns.size())
        return std::unexpected(invalid_payload(std::format("row layout of {} column(s) and {} byte(s) does not fit {} column(s) and {} byte(s)",
                                                           layout.column_count, layout.payload_length, columns.size(), payload.size())));
    // Each column writes its cell of a row where the previous column's ended, from the byte after
    // the ROW token: that is the cell's position in the layout.
    return write_row_cells(refs_of(columns), layout.row_offsets, payload);
}

std::expected<tds_client::client::RawBulkRows, DirectError> encode_measured_range(std::span<const BoundColumn> columns,
                                                                                 const MeasuredBatch& measured,
                                                                                 std::size_t start, std::size_t count) {
    if (auto ok = check_measured_range(measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    // Returns before the column counts are compared, so an empty range succeeds with any number of
    // columns.
    if (count == 0) return validate_row_token_offsets({}, {});
    if (measured.column_count != columns.size())
        return std::unexpected(invalid_payload(std::format("measured column count {} does not match direct plan column count {}",
                                                           measured.column_count, columns.size())));
    auto layout = build_row_layout(measured, start, count);
    if (!layout) return std::unexpected(std::move(layout.error()));
    // Two levels of result: the outer one is a failure and ends the call, an empty inner one leads
    // on to the general route below.
    auto fixed = encode_fixed_width_rows(columns, count, *layout);
    if (!fixed) return std::unexpected(std::move(fixed.error()));
    if (*fixed) return std::move(**fixed);
    std::vector<std::uint8_t> payload = allocate_row_payload(*layout);
    if (auto ok = fill_direct_cells(columns, *layout, payload); !ok) return std::unexpected(std::move(ok.error()));
    return validate_row_token_offsets(std::move(payload), std::move(layout->row_offsets));
}

std::expected<tds_client::client::RawBulkRows, DirectError> encode_range_payload(std::span<const BoundColumn> columns,
                                                                                const MeasuredBatch& measured,
                                                                                std::size_t start, std::size_t count) {
    // The callee checks the range again, but Slice must already be given one that lies inside the
    // batch.
    if (auto ok = check_measured_range(measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<BoundColumn> sliced;
    sliced.reserve(columns.size());
    for (const auto& c : columns)
        sliced.push_back(BoundColumn{c.spec, c.array->Slice(static_cast<std::int64_t>(start), static_cast<std::int64_t>(count))});
    // The slices count rows from 0 while the measurement still covers the whole batch, so start is
    // passed on. With start 100, batch row 103 is row 3 of each slice.
    return encode_measured_range(sliced, measured, start, count);
}

}  // namespace quorvel::arrow_mssql::direct
