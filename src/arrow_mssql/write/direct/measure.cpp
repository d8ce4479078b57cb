#include "arrow_mssql/write/direct/measure.hpp"

#include <algorithm>
#include <format>
#include <optional>

#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

Measured measure_one(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t c, std::size_t stride,
                     std::size_t* table) {
    switch (cell_family(col.spec.kind)) {
        case CellFamily::Primitive: return measure_primitive(col, first, count, c, stride, table);
        case CellFamily::UInt64Decimal: return measure_uint64_decimal(col, first, count, c, stride, table);
        case CellFamily::Decimal: return measure_decimal(col, first, count, c, stride, table);
        case CellFamily::VariableWidth: return measure_variable_width(col, first, count, c, stride, table);
        case CellFamily::FixedSizeBinary: return measure_fixed_size_binary(col, first, count, c, stride, table);
        case CellFamily::Temporal: return measure_temporal(col, first, count, c, stride, table);
    }
    return std::unexpected(invalid_payload("direct column has no cell family"));
}

}  // namespace

std::expected<std::vector<std::size_t>, DirectError> measure_direct_cells(std::span<const BoundColumn> columns,
                                                                          std::size_t row_count) {
    if (row_count == 0) return std::vector<std::size_t>{};
    std::size_t cells;
    if (__builtin_mul_overflow(row_count, columns.size(), &cells)) return std::unexpected(invalid_payload("measured cell count overflowed usize"));
    std::vector<std::size_t> table(cells, 0);
    // Rows in blocks, so the block's part of the table stays in cache while every column fills it.
    // The failure reported is still the first in column order: once column c failed, later blocks
    // only look at the columns before it.
    constexpr std::size_t kBlockRows = 1024;
    std::size_t limit = columns.size();
    std::optional<DirectError> failure;
    for (std::size_t first = 0; first < row_count && limit > 0; first += kBlockRows) {
        const std::size_t count = std::min(kBlockRows, row_count - first);
        for (std::size_t c = 0; c < limit; ++c) {
            if (auto ok = measure_one(columns[c], first, count, c, columns.size(), table.data()); !ok) {
                failure = std::move(ok.error());
                limit = c;
                break;
            }
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return table;
}

std::expected<MeasuredBatch, DirectError> measure_row_lengths(std::size_t row_count, std::size_t column_count,
                                                              std::vector<std::size_t> cell_lengths) {
    std::size_t cells;
    if (__builtin_mul_overflow(row_count, column_count, &cells)) return std::unexpected(invalid_payload("measured cell count overflowed usize"));
    if (cell_lengths.size() != cells)
        return std::unexpected(invalid_payload(std::format(
            "measured cell length count {} does not match row count {} and column count {}", cell_lengths.size(), row_count, column_count)));
    MeasuredBatch m;
    m.row_count = row_count;
    m.column_count = column_count;
    m.row_lengths.resize(row_count);
    const std::size_t* p = cell_lengths.data();
    std::size_t total = 0;
    for (std::size_t r = 0; r < row_count; ++r) {
        std::size_t len = 1;
        for (std::size_t c = 0; c < column_count; ++c)
            if (__builtin_add_overflow(len, p[c], &len)) return std::unexpected(invalid_payload("measured row length overflowed usize"));
        p += column_count;
        m.row_lengths[r] = len;
        if (__builtin_add_overflow(total, len, &total)) return std::unexpected(invalid_payload("measured payload length overflowed usize"));
    }
    m.payload_length = total;
    m.cell_lengths = std::move(cell_lengths);
    return m;
}

std::expected<MeasuredBatch, DirectError> measure_bound_columns(std::span<const BoundColumn> columns, std::size_t row_count) {
    auto table = measure_direct_cells(columns, row_count);
    if (!table) return std::unexpected(std::move(table.error()));
    return measure_row_lengths(row_count, columns.size(), std::move(*table));
}

}  // namespace quorvel::arrow_mssql::direct
