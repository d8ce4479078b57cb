/*
 * Converts Arrow timestamps and times of day into SQL Server date, time and offset values.
 * Timestamps are first turned into 100 ns ticks from the Unix epoch in 128-bit arithmetic, then
 * split into a day number and a time within the day. Zoned timestamps take one more path: the zone
 * text is parsed, its offset is resolved for the instant, and both the UTC and the local reading
 * must fit the datetime2 range. Times of day skip the tick stage and keep their own unit as the
 * scale, except nanoseconds, which are reduced to ticks. The functions hold no state, and failures
 * come back as errors labelled with the cell's column and row.
 */
#include "arrow_mssql/write/temporal.hpp"

#include <algorithm>
#include <format>

#include <arrow/type.h>

#include "arrow_mssql/write/conversion.hpp"
#include "tds_client/tds/error.hpp"

namespace quorvel::arrow_mssql {
namespace {

// Rounds toward negative infinity, where C++ division rounds toward zero. This keeps remainders
// non-negative for instants before 1970: with b = 86,400, a = -1 gives -1 instead of 0, leaving a
// remainder of 86,399.
template <class I>
constexpr I floor_div(I a, I b) {
  I q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::unexpected<MssqlWriteError> fail(CellSite at, DiagnosticCode code, std::string message) {
  return std::unexpected(cell_error(at.mapping, at.row, code, std::move(message)));
}

// Accepts exactly two ASCII digits and leaves `out` untouched otherwise.
bool two_digits(std::string_view s, int& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// `lower` is already lower case.
bool ascii_iequals(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

// `limit` is the number of units in a day and is exclusive, so 86,400 seconds is refused while
// 86,399 passes. `v` is stored unscaled, which means `scale` must describe the unit it is counted
// in.
std::expected<tds::Time, MssqlWriteError> time_of_day(std::int64_t v, std::int64_t limit, std::uint8_t scale,
                                                      std::string_view unit, CellSite at) {
  if (v < 0 || v >= limit) {
    return fail(at, DiagnosticCode::TimestampOutOfRange,
                std::format("Arrow {} value {} is outside SQL Server time range", unit, v));
  }
  return tds::Time{static_cast<std::uint64_t>(v), scale};
}

// Arrow value -> UTC ticks (exact for s, ms, us; the policy for ns).
std::expected<int128, MssqlWriteError> utc_ticks(arrow::TimeUnit::type unit, std::int64_t v, NanosecondPolicy policy,
                                                 CellSite at) {
  // Widening before the multiplication matters: a large 64-bit count of seconds times 10,000,000
  // would overflow 64 bits. Values too large for a date are left for the range check in
  // ticks_to_datetime2.
  switch (unit) {
    case arrow::TimeUnit::SECOND: return static_cast<int128>(v) * kTicksPerSecond;
    case arrow::TimeUnit::MILLI: return static_cast<int128>(v) * 10'000;
    case arrow::TimeUnit::MICRO: return static_cast<int128>(v) * 10;
    case arrow::TimeUnit::NANO: {
      auto t = nanos_to_ticks(v, policy, at);
      if (!t) return std::unexpected(std::move(t.error()));
      return static_cast<int128>(*t);
    }
  }
  return static_cast<int128>(0);
}

}  // namespace

std::string_view timestamp_unit_text(arrow::TimeUnit::type unit) noexcept {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "second";
    case arrow::TimeUnit::MILLI: return "millisecond";
    case arrow::TimeUnit::MICRO: return "microsecond";
    case arrow::TimeUnit::NANO: return "nanosecond";
  }
  return "unknown";
}

std::expected<std::int64_t, MssqlWriteError> nanos_to_ticks(std::int64_t n, NanosecondPolicy policy, CellSite at) {
  // Flooring keeps r within 0..99 for negative values too. For n = -150, q is -2 and r is 50: the
  // reject policy fails, rounding gives -1 and truncation gives -2.
  const std::int64_t q = floor_div<std::int64_t>(n, 100);
  const std::int64_t r = n - q * 100;
  switch (policy) {
    case NanosecondPolicy::RejectNon100ns:
      if (r != 0) {
        return fail(at, DiagnosticCode::LossyConversionRequiresPolicy,
                    std::format("Arrow timestamp nanosecond value {} is not divisible by 100ns", n));
      }
      return q;
    // A remainder of exactly 50 moves to the later tick, before and after 1970 alike.
    case NanosecondPolicy::RoundTo100ns: return r >= 50 ? q + 1 : q;
    // Truncation goes to the earlier tick, not toward zero.
    case NanosecondPolicy::TruncateTo100ns: return q;
  }
  return q;
}

std::expected<tds::DateTime2, MssqlWriteError> ticks_to_datetime2(int128 ticks, std::string_view unit,
                                                                  std::int64_t value, CellSite at) {
  // The floored day leaves a time of 0 up to one tick short of a day. One tick before the epoch
  // gives day -1 and time 863,999,999,999, hence day number 719,161, which is 1969-12-31.
  const int128 days = floor_div<int128>(ticks, kTicksPerDay);
  const int128 time = ticks - days * kTicksPerDay;
  const int128 day_number = days + kUnixEpochDay;
  // The check runs on the 128-bit value, before the cast to 32 bits could wrap it into a plausible
  // date.
  if (day_number < 0 || day_number > kMaxDayNumber) {
    return fail(at, DiagnosticCode::TimestampOutOfRange,
                std::format("Arrow timestamp {} value {} is outside SQL Server datetime2 range", unit, value));
  }
  return tds::DateTime2{tds::Date{static_cast<std::uint32_t>(day_number)},
                        tds::Time{static_cast<std::uint64_t>(time), 7}};
}

std::expected<tds::DateTime2, MssqlWriteError> timestamp_to_datetime2(arrow::TimeUnit::type unit, std::int64_t v,
                                                                      NanosecondPolicy policy, CellSite at) {
  auto ticks = utc_ticks(unit, v, policy, at);
  if (!ticks) return std::unexpected(std::move(ticks.error()));
  return ticks_to_datetime2(*ticks, timestamp_unit_text(unit), v, at);
}

std::expected<tds::DateTime2, MssqlWriteError> timestamp_seconds_to_datetime2(std::int64_t v, CellSite at) {
  // The policy argument has no effect here, since utc_ticks reads it for nanoseconds alone; the
  // same holds for milliseconds and microseconds below.
  return timestamp_to_datetime2(arrow::TimeUnit::SECOND, v, NanosecondPolicy::RejectNon100ns, at);
}
std::expected<tds::DateTime2, MssqlWriteError> timestamp_millis_to_datetime2(std::int64_t v, CellSite at) {
  return timestamp_to_datetime2(arrow::TimeUnit::MILLI, v, NanosecondPolicy::RejectNon100ns, at);
}
std::expected<tds::DateTime2, MssqlWriteError> timestamp_micros_to_datetime2(std::int64_t v, CellSite at) {
  return timestamp_to_datetime2(arrow::TimeUnit::MICRO, v, NanosecondPolicy::RejectNon100ns, at);
}
std::expected<tds::DateTime2, MssqlWriteError> timestamp_nanos_to_datetime2(std::int64_t v, NanosecondPolicy policy,
                                                                            CellSite at) {
  return timestamp_to_datetime2(arrow::TimeUnit::NANO, v, policy, at);
}

// Tries the UTC spellings first, then a signed offset, then the timezone database. Text that
// starts with a sign is not looked up in the database, so a malformed offset fails at once.
std::expected<ParsedTimezone, MssqlWriteError> parse_arrow_timezone(std::string_view tz, CellSite at) {
  if (ascii_iequals(tz, "utc") || ascii_iequals(tz, "z")) return ParsedTimezone{std::int16_t{0}};
  auto invalid = [&] {
    return fail(at, DiagnosticCode::TimezoneUnsupported,
                std::format("Arrow timestamp timezone {} is not a valid Arrow timezone name or fixed offset",
                            tds::debug_quote(tz)));
  };
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-')) {
    int hh = 0, mm = 0;
    bool ok = false;
    // The length selects the form: +hh, +hhmm or +hh:mm. In the first form the minutes stay 0.
    if (tz.size() == 3) {
      ok = two_digits(tz.substr(1, 2), hh);
    } else if (tz.size() == 5) {
      ok = two_digits(tz.substr(1, 2), hh) && two_digits(tz.substr(3, 2), mm);
    } else if (tz.size() == 6) {
      ok = tz[3] == ':' && two_digits(tz.substr(1, 2), hh) && two_digits(tz.substr(4, 2), mm);
    }
    // The limit applies to the combined minutes: +14:00 gives 840 and passes, while +14:01 gives
    // 841 and is refused. Minutes need their own test, because +05:75 would otherwise pass as 375.
    if (!ok || mm >= 60 || hh * 60 + mm > kMaxOffsetMinutes) return invalid();
    const int minutes = hh * 60 + mm;
    // The sign covers hours and minutes together, so -05:30 becomes -330.
    return ParsedTimezone{static_cast<std::int16_t>(tz[0] == '-' ? -minutes : minutes)};
  }
  try {
    // locate_zone throws for a name it does not know. The returned pointer refers to an entry
    // owned by the timezone database, so the caller must not free it.
    return ParsedTimezone{std::chrono::locate_zone(tz)};
  } catch (const std::exception&) {
    return invalid();
  }
}

// A fixed offset is returned without looking at the instant. For a named zone the answer depends
// on `s`, since daylight saving and past rule changes shift it, so an offset found for one row
// must not be reused for another.
std::expected<std::int16_t, MssqlWriteError> resolve_timezone_offset(const ParsedTimezone& tz, std::int64_t s,
                                                                     std::uint32_t /*nanos*/, CellSite at) {
  if (const auto* fixed = std::get_if<std::int16_t>(&tz.zone)) return *fixed;
  const auto* zone = std::get<const std::chrono::time_zone*>(tz.zone);
  auto unrepresentable = [&] {
    return fail(at, DiagnosticCode::TimestampOutOfRange,
                std::format("Arrow timestamp second value {} cannot be represented in the planned timezone", s));
  };
  // The calendar covers years -32767..32767; stay well inside it before asking the database.
  const std::int64_t day = floor_div<std::int64_t>(s, 86'400);
  // 11,000,000 days is about 30,100 years on either side of 1970.
  if (day < -11'000'000 || day > 11'000'000) return unrepresentable();
  std::int64_t offset_seconds = 0;
  try {
    const std::chrono::sys_seconds instant{std::chrono::seconds{s}};
    offset_seconds = zone->get_info(instant).offset.count();
  } catch (const std::exception&) {
    return unrepresentable();
  }
  // datetimeoffset stores whole minutes, so a zone whose offset at that instant has odd seconds is
  // refused rather than rounded: 1,172 seconds leaves a remainder of 32. The other two tests hold
  // the result to 840 minutes either way, which also makes the cast to 16 bits lossless.
  if (offset_seconds % 60 != 0 || offset_seconds / 60 > kMaxOffsetMinutes || offset_seconds / 60 < -kMaxOffsetMinutes) {
    return fail(at, DiagnosticCode::TimezoneUnsupported,
                std::format("resolved timezone offset {} second(s) cannot be represented as a SQL Server "
                            "datetimeoffset minute offset",
                            offset_seconds));
  }
  return static_cast<std::int16_t>(offset_seconds / 60);
}

std::expected<tds::DateTimeOffset, MssqlWriteError> datetimeoffset_from_utc_ticks(int128 u, std::int16_t offset,
                                                                                  std::string_view unit,
                                                                                  std::int64_t value, CellSite at) {
  int128 local = 0;
  if (__builtin_add_overflow(u, static_cast<int128>(offset) * kTicksPerOffsetMinute, &local)) {
    return fail(at, DiagnosticCode::TimestampOutOfRange,
                std::format("Arrow timestamp {} value {} overflows while applying timezone offset {} minute(s)", unit,
                            value, offset));
  }
  // The local value is computed for its range check and then dropped; the result carries the UTC
  // parts plus the offset. With an offset of +60, 9999-12-31 23:30 UTC fits by itself but is
  // refused, because its local reading falls on the following day.
  if (auto l = ticks_to_datetime2(local, unit, value, at); !l) return std::unexpected(std::move(l.error()));
  auto utc = ticks_to_datetime2(u, unit, value, at);
  if (!utc) return std::unexpected(std::move(utc.error()));
  return tds::DateTimeOffset{*utc, offset};
}

// Parses the zone text on each call and then resolves the offset before converting to ticks, so a
// bad zone is reported ahead of a nanosecond policy failure.
std::expected<tds::DateTimeOffset, MssqlWriteError> tz_timestamp_to_offset_parts(arrow::TimeUnit::type unit,
                                                                                 std::int64_t v, std::string_view tz,
                                                                                 NanosecondPolicy policy, CellSite at) {
  auto zone = parse_arrow_timezone(tz, at);
  if (!zone) return std::unexpected(std::move(zone.error()));
  std::int64_t per_second = 1, nanos_per_unit = 1'000'000'000;
  switch (unit) {
    case arrow::TimeUnit::SECOND: break;
    case arrow::TimeUnit::MILLI: per_second = 1'000, nanos_per_unit = 1'000'000; break;
    case arrow::TimeUnit::MICRO: per_second = 1'000'000, nanos_per_unit = 1'000; break;
    case arrow::TimeUnit::NANO: per_second = 1'000'000'000, nanos_per_unit = 1; break;
  }
  // Flooring selects the second that contains the instant. For -1 millisecond that is second -1
  // with 999,000,000 nanoseconds; the remainder stays below one second and so fits 32 bits.
  const std::int64_t seconds = floor_div<std::int64_t>(v, per_second);
  const auto nanos = static_cast<std::uint32_t>((v - seconds * per_second) * nanos_per_unit);
  // The lookup uses the original value's second, before the policy rounds nanoseconds.
  auto offset = resolve_timezone_offset(*zone, seconds, nanos, at);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto ticks = utc_ticks(unit, v, policy, at);
  if (!ticks) return std::unexpected(std::move(ticks.error()));
  return datetimeoffset_from_utc_ticks(*ticks, *offset, timestamp_unit_text(unit), v, at);
}

std::expected<tds::Time, MssqlWriteError> time32_seconds_to_time(std::int32_t v, CellSite at) {
  // Scale 0 means whole seconds; the variants below pair milliseconds with scale 3 and
  // microseconds with scale 6, so the count needs no conversion.
  return time_of_day(v, 86'400, 0, "Time32 second", at);
}
std::expected<tds::Time, MssqlWriteError> time32_millis_to_time(std::int32_t v, CellSite at) {
  return time_of_day(v, 86'400'000, 3, "Time32 millisecond", at);
}
std::expected<tds::Time, MssqlWriteError> time64_micros_to_time(std::int64_t v, CellSite at) {
  return time_of_day(v, 86'400'000'000, 6, "Time64 microsecond", at);
}
std::expected<tds::Time, MssqlWriteError> time64_nanos_to_time(std::int64_t v, NanosecondPolicy policy, CellSite at) {
  constexpr std::string_view unit = "Time64 nanosecond";
  // Serves as a range check. On success its value is not used, since it holds nanoseconds under a
  // scale that counts 100 ns ticks.
  auto in_range = time_of_day(v, 86'400'000'000'000, 7, unit, at);
  if (!in_range) return in_range;
  // Plain division is enough because negative values have already been refused.
  std::int64_t ticks = v / 100;
  switch (policy) {
    case NanosecondPolicy::RejectNon100ns:
      if (v % 100 != 0) {
        return fail(at, DiagnosticCode::LossyConversionRequiresPolicy,
                    std::format("Arrow Time64 nanosecond value {} is not divisible by 100ns", v));
      }
      break;
    case NanosecondPolicy::RoundTo100ns:
      if (v % 100 >= 50) ++ticks;
      // Rounding can carry past the last tick of the day: 86,399,999,999,950 ns becomes
      // 864,000,000,000 ticks, which is midnight of the next day. It is refused rather than
      // wrapped to 0.
      if (ticks > 863'999'999'999) {
        return fail(at, DiagnosticCode::TimestampOutOfRange,
                    std::format("Arrow {} value {} is outside SQL Server time range", unit, v));
      }
      break;
    case NanosecondPolicy::TruncateTo100ns: break;
  }
  return tds::Time{static_cast<std::uint64_t>(ticks), 7};
}

}  // namespace quorvel::arrow_mssql
