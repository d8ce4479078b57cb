/*
 * Converts Arrow dates, counted from 1970, to day numbers counted from 0001-01-01. Both converters
 * shift by kUnixEpochDay and refuse results outside 0 to kDayLimit - 1, with an error naming the
 * row.
 */
#include "arrow_mssql/write/direct/types/temporal/value.hpp"

#include <format>

namespace quorvel::arrow_mssql::direct {
namespace {

// Rounds down where plain division rounds toward zero: -1 ms over a day gives -1 and not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

DirectError out_of_range(const CellSpec& s, std::size_t row, std::string message) {
    return value_error(s, row, DirectCode::TimestampOutOfRange, std::move(message));
}

}  // namespace

std::expected<tds::Date, DirectError> date32_to_day_number(const CellSpec& s, std::size_t row, std::int32_t days) {
    // Widened before the addition, which could overflow 32 bits.
    const std::int64_t d = static_cast<std::int64_t>(days) + kUnixEpochDay;
    if (d < 0 || d >= kDayLimit)
        return std::unexpected(out_of_range(s, row, std::format("Arrow Date32 day offset {} is outside SQL Server date range", days)));
    return tds::Date{static_cast<std::uint32_t>(d)};
}

std::expected<tds::DateTime2, DirectError> date64_to_datetime2(const CellSpec& s, std::size_t row, std::int64_t ms) {
    const std::int64_t d = floor_div(ms, 86'400'000);
    // Stays within 0 to 86,399,999 even before 1970, thanks to the floor.
    const std::int64_t t = ms - d * 86'400'000;
    if (d + kUnixEpochDay < 0 || d + kUnixEpochDay >= kDayLimit)
        return std::unexpected(out_of_range(s, row, std::format("Arrow Date64 millisecond value {} is outside SQL Server datetime2 range", ms)));
    return tds::DateTime2{tds::Date{static_cast<std::uint32_t>(d + kUnixEpochDay)}, tds::Time{static_cast<std::uint64_t>(t), 3}};
}

}  // namespace quorvel::arrow_mssql::direct
