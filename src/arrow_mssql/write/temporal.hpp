#pragma once
// Arithmetic between Arrow time values (counts from the Unix epoch or from midnight) and SQL Server's
// day numbers, 100 ns ticks and minute offsets. Shared by the token-row path and the direct encoder so
// both produce the same values and the same failures. Failures name the mapping's column and the row.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include <arrow/type_fwd.h>

#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "tds_client/tds/numeric.hpp"
#include "tds_client/tds/time.hpp"

namespace quorvel::arrow_mssql {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksPerDay = 864'000'000'000;
inline constexpr std::int64_t kUnixEpochDay = 719'162;  // 1970-01-01 counted from 0001-01-01
inline constexpr std::int64_t kMaxDayNumber = 3'652'058;  // 9999-12-31
inline constexpr std::int64_t kTicksPerOffsetMinute = 600'000'000;
inline constexpr std::int16_t kMaxOffsetMinutes = 840;

// A parsed Arrow timezone: a fixed offset in minutes, or a zone of the timezone database.
struct ParsedTimezone {
  std::variant<std::int16_t, const std::chrono::time_zone*> zone;
  bool is_fixed() const noexcept { return zone.index() == 0; }
};

using tds::int128;

// Context that labels a failure: the column and the row.
struct CellSite {
  const ColumnMapping& mapping;
  std::size_t row;
};

std::expected<std::int64_t, MssqlWriteError> nanos_to_ticks(std::int64_t nanos, NanosecondPolicy policy, CellSite at);
// `unit` is "second", "millisecond", "microsecond" or "nanosecond"; `value` the Arrow value, for the message.
std::expected<tds::DateTime2, MssqlWriteError> ticks_to_datetime2(int128 ticks, std::string_view unit,
                                                                  std::int64_t value, CellSite at);
std::expected<tds::DateTime2, MssqlWriteError> timestamp_seconds_to_datetime2(std::int64_t v, CellSite at);
std::expected<tds::DateTime2, MssqlWriteError> timestamp_millis_to_datetime2(std::int64_t v, CellSite at);
std::expected<tds::DateTime2, MssqlWriteError> timestamp_micros_to_datetime2(std::int64_t v, CellSite at);
std::expected<tds::DateTime2, MssqlWriteError> timestamp_nanos_to_datetime2(std::int64_t v, NanosecondPolicy policy,
                                                                            CellSite at);
// Any unit (the nanosecond policy is used for nanoseconds only).
std::expected<tds::DateTime2, MssqlWriteError> timestamp_to_datetime2(arrow::TimeUnit::type unit, std::int64_t v,
                                                                      NanosecondPolicy policy, CellSite at);

std::expected<ParsedTimezone, MssqlWriteError> parse_arrow_timezone(std::string_view tz, CellSite at);
std::expected<std::int16_t, MssqlWriteError> resolve_timezone_offset(const ParsedTimezone& tz, std::int64_t seconds,
                                                                     std::uint32_t nanos, CellSite at);
std::expected<tds::DateTimeOffset, MssqlWriteError> datetimeoffset_from_utc_ticks(int128 utc_ticks, std::int16_t offset,
                                                                                  std::string_view unit,
                                                                                  std::int64_t value, CellSite at);
std::expected<tds::DateTimeOffset, MssqlWriteError> tz_timestamp_to_offset_parts(arrow::TimeUnit::type unit,
                                                                                 std::int64_t v, std::string_view tz,
                                                                                 NanosecondPolicy policy, CellSite at);

std::expected<tds::Time, MssqlWriteError> time32_seconds_to_time(std::int32_t v, CellSite at);
std::expected<tds::Time, MssqlWriteError> time32_millis_to_time(std::int32_t v, CellSite at);
std::expected<tds::Time, MssqlWriteError> time64_micros_to_time(std::int64_t v, CellSite at);
std::expected<tds::Time, MssqlWriteError> time64_nanos_to_time(std::int64_t v, NanosecondPolicy policy, CellSite at);

// Lower-case unit names of timestamp messages.
std::string_view timestamp_unit_text(arrow::TimeUnit::type unit) noexcept;

}  // namespace quorvel::arrow_mssql
