#pragma once
// SQL Server date and time payloads in TDS units, and their wire bodies.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "tds_client/tds/error.hpp"

namespace quorvel::tds {

struct Date {  // days since 0001-01-01; 24 bits on the wire
  std::uint32_t days = 0;
  bool operator==(const Date&) const = default;
};
struct Time {  // 10^-scale seconds since midnight
  std::uint64_t increments = 0;
  std::uint8_t scale = 7;
  bool operator==(const Time&) const = default;
};
struct DateTime2 {
  Date date;
  Time time;
  bool operator==(const DateTime2&) const = default;
};
struct DateTimeOffset {  // instant in UTC and the local offset in minutes
  DateTime2 datetime2;
  std::int16_t offset = 0;
  bool operator==(const DateTimeOffset&) const = default;
};
struct DateTime {  // days since 1900-01-01, 1/300 s since midnight
  std::int32_t days = 0;
  std::uint32_t seconds_fragments = 0;
  bool operator==(const DateTime&) const = default;
};
struct SmallDateTime {  // days since 1900-01-01, minutes since midnight
  std::uint16_t days = 0;
  std::uint16_t seconds_fragments = 0;
  bool operator==(const SmallDateTime&) const = default;
};

std::string debug_text(const Date& v);
std::string debug_text(const Time& v);
std::string debug_text(const DateTime2& v);
std::string debug_text(const DateTimeOffset& v);
std::string debug_text(const DateTime& v);
std::string debug_text(const SmallDateTime& v);

// Increments of one scale brought to another: truncated toward zero when the scale drops (the
// increments are never negative), multiplied exactly when it rises (saturating). The one rule by
// which every bulk cell of time, datetime2 and datetimeoffset reaches its column's scale.
constexpr std::uint64_t rescale_time_increments(std::uint64_t increments, std::uint8_t from, std::uint8_t to) {
  std::uint64_t v = increments;
  for (std::uint8_t s = from; s > to; --s) v /= 10;
  for (std::uint8_t s = from; s < to; ++s) {
    if (v > std::numeric_limits<std::uint64_t>::max() / 10) return std::numeric_limits<std::uint64_t>::max();
    v *= 10;
  }
  return v;
}
constexpr Time time_at_scale(const Time& t, std::uint8_t scale) {
  return Time{rescale_time_increments(t.increments, t.scale, scale), scale};
}

// 3, 4 or 5 bytes; "timen: invalid scale {scale}" above 7.
std::expected<std::uint8_t, TdsError> time_byte_length(std::uint8_t scale);

// Body writers. Values that do not fit their wire width are refused and write nothing.
std::expected<void, TdsError> encode_date(const Date& v, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_time_increments(const Time& v, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_datetime2(const DateTime2& v, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_datetimeoffset(const DateTimeOffset& v, std::vector<std::uint8_t>& out);
void encode_datetime(const DateTime& v, std::vector<std::uint8_t>& out);
void encode_smalldatetime(const SmallDateTime& v, std::vector<std::uint8_t>& out);

}  // namespace quorvel::tds
