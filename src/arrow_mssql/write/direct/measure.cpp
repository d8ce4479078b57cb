/*
 * Works out how many bytes each row of a batch takes as a ROW token before anything is written.
 * The batch pass seeds every row with its token byte, lets the columns add their cell lengths to
 * one shared row table, then sums that table into the payload length. The row encoders place rows
 * by these lengths. A single cell is measured through the same per-family dispatch, so its length
 * agrees with its share of the row.
 */
#include "arrow_mssql/write/direct/measure.hpp"

#include <algorithm>
#include <format>
#include <optional>

#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

// Adds the cell lengths of rows first .. first + count - 1 to row_lengths[0 .. count - 1], so the
// caller passes a pointer already moved to the first row's entry.
Measured measure_one(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    switch (cell_family(col.spec.kind)) {
        case CellFamily::Primitive: return measure_primitive(col, first, count, row_lengths);
        case CellFamily::UInt64Decimal: return measure_uint64_decimal(col, first, count, row_lengths);
        case CellFamily::Decimal: return measure_decimal(col, first, count, row_lengths);
        case CellFamily::VariableWidth: return measure_variable_width(col, first, count, row_lengths);
        case CellFamily::FixedSizeBinary: return measure_fixed_size_binary(col, first, count, row_lengths);
        case CellFamily::Temporal: return measure_temporal(col, first, count, row_lengths);
    }
    return std::unexpected(invalid_payload("direct column has no cell family"));
}

}  // namespace

std::expected<MeasuredBatch, DirectError> measure_bound_columns(std::span<const BoundColumn> columns, std::size_t row_count) {
    MeasuredBatch m;
    m.row_count = row_count;
    m.column_count = columns.size();
    // column_count is already set here while columns stays empty, so the two can differ for a
    // batch without rows.
    if (row_count == 0) return m;
    m.columns.assign(columns.begin(), columns.end());
    m.row_lengths.assign(row_count, 1);
    // Rows in blocks, so the block's row lengths stay in cache while every column adds to them. The
    // failure reported is still the first in column order: once column c failed, later blocks only
    // look at the columns before it.
    constexpr std::size_t kBlockRows = 2048;
    // Number of leading columns still measured. If column 3 fails in the first block this becomes
    // 3; a failure of column 1 in a later block then replaces the stored one, and a failure of
    // column 0 ends the loop.
    std::size_t limit = columns.size();
    std::optional<DirectError> failure;
    for (std::size_t first = 0; first < row_count && limit > 0; first += kBlockRows) {
        const std::size_t count = std::min(kBlockRows, row_count - first);
        for (std::size_t c = 0; c < limit; ++c) {
            if (auto ok = measure_one(columns[c], first, count, m.row_lengths.data() + first); !ok) {
                failure = std::move(ok.error());
                limit = c;
                break;
            }
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    std::size_t total = 0;
    for (const std::size_t len : m.row_lengths)
        if (__builtin_add_overflow(total, len, &total)) return std::unexpected(invalid_payload("measured payload length overflowed usize"));
    m.payload_length = total;
    return m;
}

std::expected<std::size_t, DirectError> measure_cell(const BoundColumn& column, std::size_t row) {
    // Starts at 0 rather than 1, so the result is the cell alone, without the ROW token byte.
    std::size_t length = 0;
    if (auto ok = measure_one(column, row, 1, &length); !ok) return std::unexpected(std::move(ok.error()));
    return length;
}

std::expected<std::size_t, DirectError> measured_cell_length(const MeasuredBatch& measured, std::size_t row, std::size_t column) {
    std::size_t end;
    // The end serves the message below; the row itself is checked against row_count.
    if (__builtin_add_overflow(row, 1, &end)) return std::unexpected(invalid_payload("direct row range end overflowed usize"));
    if (row >= measured.row_count)
        return std::unexpected(invalid_payload(
            std::format("direct measured row range {}..{} is outside measured row count {}", row, end, measured.row_count)));
    if (column >= measured.column_count || column >= measured.columns.size())
        return std::unexpected(invalid_payload(
            std::format("direct measured column index {} is outside measured column count {}", column, measured.column_count)));
    return measure_cell(measured.columns[column], row);
}

}  // namespace quorvel::arrow_mssql::direct
