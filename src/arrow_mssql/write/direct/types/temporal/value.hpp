#pragma once
// Arrow dates as SQL Server day numbers (Date32 to date, Date64 to datetime2(3)); timestamps and times
// of day convert through the arithmetic the token-row path uses too.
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

}  // namespace quorvel::arrow_mssql::direct
