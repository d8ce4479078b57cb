/*
 * Pins the arithmetic that turns Arrow integers into SQL Server dates, times and offsets. A date
 * is a count of days from 0001-01-01, and a time is a count of increments at a decimal scale. The
 * cases sit on range edges, negative values, nanosecond policies and time zone texts. Every
 * conversion receives the same cell site, and message() checks that a failure reports that row and
 * column.
 */
#include <gtest/gtest.h>

#include <arrow/type.h>

#include "arrow_mssql/write/temporal.hpp"
#include "helpers.hpp"

namespace quorvel::arrow_mssql {
namespace {

// Must stay above kAt, which is built from it: globals in one source file are initialized in order
// of definition.
const ColumnMapping kColumn = test::mapping("t", arrow::int64(), PlannedSqlServerType::datetime2(7), 3);
const CellSite kAt{kColumn, 7};

template <class R>
std::string message(const std::expected<R, MssqlWriteError>& r) {
  // Gives "ok" on success. On failure it also checks the location, row 7 and field "t" at index 3,
  // so each comparison of a message covers the location too.
  if (r) return "ok";
  const auto& d = r.error().diagnostics()->diagnostics.at(0);
  EXPECT_EQ(d.row, 7u);
  EXPECT_EQ(d.field, (FieldRef{"t", 3}));
  return std::string(code_text(d.code)) + ": " + d.message;
}

TEST(Temporal, SecondsToDateTime2) {
  // 719162 is the number of days from 0001-01-01 to 1970-01-01. The 7 is the scale, so increments
  // are 100 ns each.
  EXPECT_EQ(timestamp_seconds_to_datetime2(0, kAt).value(), (tds::DateTime2{{719162}, {0, 7}}));
  // Negative values floor to the previous day: second -1 is second 86399 of day 719161, and 86399
  // × 10,000,000 = 863990000000.
  EXPECT_EQ(timestamp_seconds_to_datetime2(-1, kAt).value(), (tds::DateTime2{{719161}, {863990000000, 7}}));
  // The last second of 9999-12-31; adding one second leaves the range and is refused below.
  EXPECT_EQ(timestamp_seconds_to_datetime2(253402300799, kAt)->date.days, 3652058u);
  EXPECT_EQ(message(timestamp_seconds_to_datetime2(253402300800, kAt)),
            "TimestampOutOfRange: Arrow timestamp second value 253402300800 is outside SQL Server datetime2 range");
  // 719162 days × 86400 = 62135596800 seconds, so this value lands exactly on day 0 and one second
  // less is refused.
  EXPECT_EQ(timestamp_seconds_to_datetime2(-62135596800, kAt).value(), (tds::DateTime2{{0}, {0, 7}}));
  EXPECT_FALSE(timestamp_seconds_to_datetime2(-62135596801, kAt));
  // Extreme values multiply exactly in 128 bits and are refused, not wrapped.
  EXPECT_FALSE(timestamp_seconds_to_datetime2(INT64_MIN, kAt));
  EXPECT_FALSE(timestamp_millis_to_datetime2(INT64_MAX, kAt));
}

TEST(Temporal, NanosecondPolicies) {
  using N = NanosecondPolicy;
  EXPECT_EQ(message(nanos_to_ticks(150, N::RejectNon100ns, kAt)),
            "LossyConversionRequiresPolicy: Arrow timestamp nanosecond value 150 is not divisible by 100ns");
  // Truncation goes toward negative infinity, so -1 gives -1 and -150 gives -2. Rounding sends
  // halves upward: 150 is 1.5 ticks and gives 2, while -150 is -1.5 ticks and gives -1. Plain C++
  // division would drop toward zero and differ on the negative rows.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases = {
      // nanos, rounded, truncated
      {150, 2, 1}, {-150, -1, -2}, {149, 1, 1}, {151, 2, 1}, {199, 2, 1}, {-1, 0, -1}, {50, 1, 0}, {-50, 0, -1},
      {100, 1, 1}, {0, 0, 0}};
  for (auto [n, rounded, truncated] : cases) {
    EXPECT_EQ(nanos_to_ticks(n, N::RoundTo100ns, kAt).value(), rounded) << n;
    EXPECT_EQ(nanos_to_ticks(n, N::TruncateTo100ns, kAt).value(), truncated) << n;
  }
  EXPECT_EQ(nanos_to_ticks(-200, N::RejectNon100ns, kAt).value(), -2);
}

TEST(Temporal, TimezoneTexts) {
  auto fixed = [](std::string_view tz) -> std::string {
    auto p = parse_arrow_timezone(tz, kAt);
    if (!p) return message(p);
    return p->is_fixed() ? std::to_string(std::get<std::int16_t>(p->zone)) : "named";
  };
  EXPECT_EQ(fixed("UTC"), "0");
  EXPECT_EQ(fixed("utc"), "0");
  EXPECT_EQ(fixed("Z"), "0");
  // 5 × 60 + 30 = 330 minutes; the colon and the minutes are both optional, as the next two lines
  // show.
  EXPECT_EQ(fixed("+05:30"), "330");
  EXPECT_EQ(fixed("-0800"), "-480");
  EXPECT_EQ(fixed("+14"), "840");
  EXPECT_EQ(fixed("Europe/Berlin"), "named");
  EXPECT_EQ(fixed("Etc/UTC"), "named");
  // The cases are past 14 hours, a one-digit hour, a one-digit minute, minute 60, a bare sign and
  // non-digits.
  for (std::string_view bad : {"+14:01", "+1:00", "+05:3", "+05:60", "-", "+aa"}) {
    EXPECT_EQ(fixed(bad).substr(0, 20), "TimezoneUnsupported:") << bad;
  }
  EXPECT_EQ(fixed("Mars/Olympus"),
            "TimezoneUnsupported: Arrow timestamp timezone \"Mars/Olympus\" is not a valid Arrow timezone name or fixed offset");
}

TEST(Temporal, DateTimeOffsets) {
  using arrow::TimeUnit;
  const auto n = NanosecondPolicy::RejectNon100ns;
  // The date and time stay in UTC and the offset is stored beside them, so instant 0 keeps day
  // 719162 and increment 0.
  EXPECT_EQ(tz_timestamp_to_offset_parts(TimeUnit::SECOND, 0, "+02:00", n, kAt).value(),
            (tds::DateTimeOffset{{{719162}, {0, 7}}, 120}));
  const std::int64_t first = -62135596800;  // 0001-01-01T00:00:00Z
  // The instant itself is in range, but local time at -01:00 would fall before year 1. The
  // opposite offset below moves local time to 01:00 and is accepted.
  EXPECT_EQ(message(tz_timestamp_to_offset_parts(TimeUnit::SECOND, first, "-01:00", n, kAt)),
            "TimestampOutOfRange: Arrow timestamp second value -62135596800 is outside SQL Server datetime2 range");
  EXPECT_TRUE(tz_timestamp_to_offset_parts(TimeUnit::SECOND, first, "+01:00", n, kAt));
  // Berlin: +60 in winter, +120 in summer, from the instant itself.
  EXPECT_EQ(tz_timestamp_to_offset_parts(TimeUnit::MILLI, 1704067200000, "Europe/Berlin", n, kAt)->offset, 60);
  EXPECT_EQ(tz_timestamp_to_offset_parts(TimeUnit::MICRO, 1719792000000000, "Europe/Berlin", n, kAt)->offset, 120);
  // Local mean time before 1893 was +53:28: not a whole minute.
  EXPECT_EQ(message(tz_timestamp_to_offset_parts(TimeUnit::SECOND, -3000000000, "Europe/Berlin", n, kAt)),
            "TimezoneUnsupported: resolved timezone offset 3208 second(s) cannot be represented as a SQL Server "
            "datetimeoffset minute offset");
  // A bad zone is reported before a lossy nanosecond value.
  EXPECT_EQ(message(tz_timestamp_to_offset_parts(TimeUnit::NANO, 150, "Nowhere", n, kAt)).substr(0, 19),
            "TimezoneUnsupported");
  EXPECT_EQ(message(tz_timestamp_to_offset_parts(TimeUnit::NANO, 150, "UTC", n, kAt)).substr(0, 29),
            "LossyConversionRequiresPolicy");
  // -150 ns rounds to -1 tick, which is the last tick of the previous day: 864000000000 - 1 =
  // 863999999999.
  EXPECT_EQ(tz_timestamp_to_offset_parts(TimeUnit::NANO, -150, "UTC", NanosecondPolicy::RoundTo100ns, kAt).value(),
            (tds::DateTimeOffset{{{719161}, {863999999999, 7}}, 0}));
}

TEST(Temporal, TimeOfDay) {
  // Each unit keeps its own scale (0, 3 or 6), so the increments equal the input and nothing is
  // rounded.
  EXPECT_EQ(time32_seconds_to_time(86399, kAt).value(), (tds::Time{86399, 0}));
  EXPECT_EQ(message(time32_seconds_to_time(86400, kAt)),
            "TimestampOutOfRange: Arrow Time32 second value 86400 is outside SQL Server time range");
  EXPECT_EQ(message(time32_seconds_to_time(-1, kAt)),
            "TimestampOutOfRange: Arrow Time32 second value -1 is outside SQL Server time range");
  EXPECT_EQ(time32_millis_to_time(86399999, kAt).value(), (tds::Time{86399999, 3}));
  EXPECT_EQ(time64_micros_to_time(86399999999, kAt).value(), (tds::Time{86399999999, 6}));
  const std::int64_t last = 86399999999999;
  EXPECT_EQ(time64_nanos_to_time(last, NanosecondPolicy::TruncateTo100ns, kAt).value(), (tds::Time{863999999999, 7}));
  // Truncating this value gives 863999999999 ticks, but rounding gives 864000000000, a full day.
  // That is refused instead of wrapping to midnight.
  EXPECT_EQ(message(time64_nanos_to_time(last, NanosecondPolicy::RoundTo100ns, kAt)),
            "TimestampOutOfRange: Arrow Time64 nanosecond value 86399999999999 is outside SQL Server time range");
  EXPECT_EQ(message(time64_nanos_to_time(last, NanosecondPolicy::RejectNon100ns, kAt)),
            "LossyConversionRequiresPolicy: Arrow Time64 nanosecond value 86399999999999 is not divisible by 100ns");
  EXPECT_EQ(time64_nanos_to_time(150, NanosecondPolicy::RoundTo100ns, kAt).value(), (tds::Time{2, 7}));
}

}  // namespace
}  // namespace quorvel::arrow_mssql
