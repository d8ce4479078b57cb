#pragma once
// Arrow dates, times and timestamps as SQL Server day numbers and time increments, with the range
// limits of date, time and datetime2 and the 100 ns rounding of nanosecond values.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "arrow_mssql/write/direct/column.hpp"
#include "tds_client/tds/time.hpp"

namespace quorvel::arrow_mssql::direct {

inline constexpr std::uint32_t kUnixEpochDay = 719162;
inline constexpr std::uint32_t kDayLimit = 3652059;  // 9999-12-31 is day 3,652,058

std::expected<tds::Date, DirectError> date32_to_day_number(const CellSpec& s, std::size_t row, std::int32_t days);
std::expected<tds::DateTime2, DirectError> date64_to_datetime2(const CellSpec& s, std::size_t row, std::int64_t ms);
// kind: one of the four timestamp kinds (datetime2 at scale 7).
std::expected<tds::DateTime2, DirectError> timestamp_to_datetime2(const CellSpec& s, BoundKind kind, std::size_t row,
                                                                  std::int64_t v);
// kind: one of the four time kinds.
std::expected<tds::Time, DirectError> time_to_time(const CellSpec& s, BoundKind kind, std::size_t row, std::int64_t v);

}  // namespace quorvel::arrow_mssql::direct
