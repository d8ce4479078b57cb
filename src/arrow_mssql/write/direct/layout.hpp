#pragma once
// Row ranges of a measured batch: consecutive runs of whole rows whose ROW tokens stay within a
// byte limit (a longer row is a range of its own), and the checks of a range and its payload.
#include <cstddef>
#include <cstdint>
#include <expected>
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
std::expected<std::size_t, DirectError> measured_cell_length(const MeasuredBatch& measured, std::size_t row, std::size_t column);
// Checks that `row_offsets` mark ROW tokens of `payload`, strictly increasing, and hands both back.
std::expected<tds_client::client::RawBulkRows, DirectError> validate_row_token_offsets(std::vector<std::uint8_t> payload,
                                                                                      std::vector<std::size_t> row_offsets);

}  // namespace quorvel::arrow_mssql::direct
