#include "arrow_mssql/write/direct/layout.hpp"

#include <format>

namespace quorvel::arrow_mssql::direct {

std::expected<std::vector<RowRange>, DirectError> plan_ranges(const MeasuredBatch& measured, std::size_t byte_limit) {
    if (byte_limit == 0) return std::unexpected(invalid_payload("direct row range byte limit must be greater than zero"));
    std::vector<RowRange> ranges;
    RowRange open;
    std::size_t total = 0;
    for (std::size_t r = 0; r < measured.row_lengths.size(); ++r) {
        const std::size_t len = measured.row_lengths[r];
        std::size_t next;
        if (__builtin_add_overflow(total, len, &next)) return std::unexpected(invalid_payload("measured row range length overflowed usize"));
        if (open.row_count > 0 && next > byte_limit) {
            ranges.push_back(open);
            open = RowRange{r, 1};
            total = len;
        } else {
            if (open.row_count == 0) open.start_row = r;
            ++open.row_count;
            total = next;
        }
    }
    if (open.row_count > 0) ranges.push_back(open);
    return ranges;
}

std::expected<void, DirectError> check_measured_range(const MeasuredBatch& measured, std::size_t start, std::size_t count) {
    std::size_t end;
    if (__builtin_add_overflow(start, count, &end)) return std::unexpected(invalid_payload("direct row range end overflowed usize"));
    if (end > measured.row_count)
        return std::unexpected(invalid_payload(
            std::format("direct measured row range {}..{} is outside measured row count {}", start, end, measured.row_count)));
    return {};
}

std::expected<std::size_t, DirectError> range_byte_total(const MeasuredBatch& measured, std::size_t start, std::size_t count) {
    if (auto ok = check_measured_range(measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    std::size_t total = 0;
    for (std::size_t r = start; r < start + count; ++r)
        if (__builtin_add_overflow(total, measured.row_lengths[r], &total))
            return std::unexpected(invalid_payload("measured row range length overflowed usize"));
    return total;
}

std::expected<std::size_t, DirectError> measured_cell_length(const MeasuredBatch& measured, std::size_t row, std::size_t column) {
    if (auto ok = check_measured_range(measured, row, 1); !ok) return std::unexpected(std::move(ok.error()));
    if (column >= measured.column_count)
        return std::unexpected(invalid_payload(std::format("direct measured column index {} is outside measured column count {}",
                                                           column, measured.column_count)));
    std::size_t index;
    if (__builtin_mul_overflow(row, measured.column_count, &index) || __builtin_add_overflow(index, column, &index))
        return std::unexpected(invalid_payload("measured cell length index overflowed usize"));
    if (index >= measured.cell_lengths.size())
        return std::unexpected(invalid_payload(std::format("measured cell length index {} is outside measured cell length count {}",
                                                           index, measured.cell_lengths.size())));
    return measured.cell_lengths[index];
}

std::expected<tds_client::client::RawBulkRows, DirectError> validate_row_token_offsets(std::vector<std::uint8_t> payload,
                                                                                      std::vector<std::size_t> row_offsets) {
    if (row_offsets.empty() && !payload.empty())
        return std::unexpected(invalid_payload("non-empty direct payload must include at least one row token offset"));
    for (std::size_t k = 0; k < row_offsets.size(); ++k) {
        const std::size_t off = row_offsets[k];
        if (off >= payload.size())
            return std::unexpected(invalid_payload(std::format("row token offset {} is outside payload length {}", off, payload.size())));
        if (k > 0 && off <= row_offsets[k - 1])
            return std::unexpected(invalid_payload(
                std::format("row token offsets must be strictly increasing: {} followed {}", row_offsets[k - 1], off)));
        if (payload[off] != 0xD1)
            return std::unexpected(invalid_payload(std::format("row token offset {} points to byte 0x{:02X}, not 0x{:02X}", off, payload[off], 0xD1)));
    }
    return tds_client::client::RawBulkRows{std::move(payload), std::move(row_offsets)};
}

}  // namespace quorvel::arrow_mssql::direct
