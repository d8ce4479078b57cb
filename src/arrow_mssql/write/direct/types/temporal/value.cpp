#include "arrow_mssql/write/direct/types/temporal/value.hpp"

#include <format>

namespace quorvel::arrow_mssql::direct {
namespace {

constexpr std::int64_t kTicksPerDay = 864'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

DirectError out_of_range(const CellSpec& s, std::size_t row, std::string message) {
    return value_error(s, row, DirectCode::TimestampOutOfRange, std::move(message));
}

// Ticks of 100 ns from a nanosecond count under the column's policy.
std::expected<std::int64_t, DirectError> nanos_to_ticks(const CellSpec& s, std::size_t row, std::int64_t n, const char* what) {
    const std::int64_t q = floor_div(n, 100);
    const std::int64_t r = n - q * 100;
    switch (s.nanos) {
        case NanosRounding::Reject:
            if (r != 0)
                return std::unexpected(value_error(s, row, DirectCode::LossyConversionRequiresPolicy,
                                                   std::format("Arrow {} value {} is not divisible by 100ns", what, n)));
            return q;
        case NanosRounding::Round: return r >= 50 ? q + 1 : q;
        case NanosRounding::Truncate: return q;
    }
    return q;
}

tds::DateTime2 from_ticks(std::int64_t ticks) {
    const std::int64_t days = floor_div(ticks, kTicksPerDay);
    const std::int64_t time = ticks - days * kTicksPerDay;
    return tds::DateTime2{tds::Date{static_cast<std::uint32_t>(days + kUnixEpochDay)}, tds::Time{static_cast<std::uint64_t>(time), 7}};
}

}  // namespace

std::expected<tds::Date, DirectError> date32_to_day_number(const CellSpec& s, std::size_t row, std::int32_t days) {
    const std::int64_t d = static_cast<std::int64_t>(days) + kUnixEpochDay;
    if (d < 0 || d >= kDayLimit)
        return std::unexpected(out_of_range(s, row, std::format("Arrow Date32 day offset {} is outside SQL Server date range", days)));
    return tds::Date{static_cast<std::uint32_t>(d)};
}

std::expected<tds::DateTime2, DirectError> date64_to_datetime2(const CellSpec& s, std::size_t row, std::int64_t ms) {
    const std::int64_t d = floor_div(ms, 86'400'000);
    const std::int64_t t = ms - d * 86'400'000;
    if (d + kUnixEpochDay < 0 || d + kUnixEpochDay >= kDayLimit)
        return std::unexpected(out_of_range(s, row, std::format("Arrow Date64 millisecond value {} is outside SQL Server datetime2 range", ms)));
    return tds::DateTime2{tds::Date{static_cast<std::uint32_t>(d + kUnixEpochDay)}, tds::Time{static_cast<std::uint64_t>(t), 3}};
}

std::expected<tds::DateTime2, DirectError> timestamp_to_datetime2(const CellSpec& s, BoundKind kind, std::size_t row,
                                                                  std::int64_t v) {
    // Bounds of 0001-01-01T00:00:00 and 9999-12-31T23:59:59.9999999 in each unit; inside them the
    // tick count fits 64 bits.
    std::int64_t lo, hi, factor;
    const char* unit;
    switch (kind) {
        case BoundKind::TimestampSecond:
        case BoundKind::TimestampSecondOffset: lo = -62'135'596'800, hi = 253'402'300'799, factor = 10'000'000, unit = "second"; break;
        case BoundKind::TimestampMillisecond:
        case BoundKind::TimestampMillisecondOffset:
            lo = -62'135'596'800'000, hi = 253'402'300'799'999, factor = 10'000, unit = "millisecond";
            break;
        case BoundKind::TimestampMicrosecond:
        case BoundKind::TimestampMicrosecondOffset:
            lo = -62'135'596'800'000'000, hi = 253'402'300'799'999'999, factor = 10, unit = "microsecond";
            break;
        default: {
            // Every 64-bit nanosecond count lies within years 1677..2262.
            auto ticks = nanos_to_ticks(s, row, v, "timestamp nanosecond");
            if (!ticks) return std::unexpected(std::move(ticks.error()));
            return from_ticks(*ticks);
        }
    }
    if (v < lo || v > hi)
        return std::unexpected(out_of_range(s, row, std::format("Arrow timestamp {} value {} is outside SQL Server datetime2 range", unit, v)));
    return from_ticks(v * factor);
}

std::expected<tds::Time, DirectError> time_to_time(const CellSpec& s, BoundKind kind, std::size_t row, std::int64_t v) {
    std::int64_t limit;
    std::uint8_t scale;
    const char* unit;
    switch (kind) {
        case BoundKind::Time32Second: limit = 86'400, scale = 0, unit = "Time32 second"; break;
        case BoundKind::Time32Millisecond: limit = 86'400'000, scale = 3, unit = "Time32 millisecond"; break;
        case BoundKind::Time64Microsecond: limit = 86'400'000'000, scale = 6, unit = "Time64 microsecond"; break;
        default: limit = 86'400'000'000'000, scale = 7, unit = "Time64 nanosecond"; break;
    }
    if (v < 0 || v >= limit)
        return std::unexpected(out_of_range(s, row, std::format("Arrow {} value {} is outside SQL Server time range", unit, v)));
    if (scale != 7) return tds::Time{static_cast<std::uint64_t>(v), scale};
    auto ticks = nanos_to_ticks(s, row, v, "Time64 nanosecond");
    if (!ticks) return std::unexpected(std::move(ticks.error()));
    if (*ticks > 863'999'999'999)
        return std::unexpected(out_of_range(s, row, std::format("Arrow {} value {} is outside SQL Server time range", unit, v)));
    return tds::Time{static_cast<std::uint64_t>(*ticks), 7};
}

}  // namespace quorvel::arrow_mssql::direct
