/*
 * Renders date and time values as debug text and appends their wire bodies to a byte vector. The
 * composite writers are built from the simpler ones: datetimeoffset writes a datetime2 and then
 * its offset, and datetime2 writes the time before the date. Range checks come before the bytes
 * they guard, so a refused value leaves the vector as it was.
 */
#include "tds_client/tds/time.hpp"

#include <format>

#include "tds_client/tds/codec/bytes.hpp"

namespace quorvel::tds {

std::string debug_text(const Date& v) { return std::format("Date({})", v.days); }
std::string debug_text(const Time& v) { return std::format("Time {{ increments: {}, scale: {} }}", v.increments, v.scale); }
std::string debug_text(const DateTime2& v) {
  return std::format("DateTime2 {{ date: {}, time: {} }}", debug_text(v.date), debug_text(v.time));
}
std::string debug_text(const DateTimeOffset& v) {
  return std::format("DateTimeOffset {{ datetime2: {}, offset: {} }}", debug_text(v.datetime2), v.offset);
}
std::string debug_text(const DateTime& v) {
  return std::format("DateTime {{ days: {}, seconds_fragments: {} }}", v.days, v.seconds_fragments);
}
std::string debug_text(const SmallDateTime& v) {
  return std::format("SmallDateTime {{ days: {}, seconds_fragments: {} }}", v.days, v.seconds_fragments);
}

// The widths follow from the increments in a day: scale 2 has 8,640,000 and fits 3 bytes, scale 3
// has 86,400,000 and needs 4, and scale 5 has 8,640,000,000 and needs 5.
std::expected<std::uint8_t, TdsError> time_byte_length(std::uint8_t scale) {
  if (scale <= 2) return 3;
  if (scale <= 4) return 4;
  if (scale <= 7) return 5;
  return std::unexpected(TdsError::protocol(std::format("timen: invalid scale {}", scale)));
}

std::expected<void, TdsError> encode_date(const Date& v, std::vector<std::uint8_t>& out) {
  if (v.days >= (1u << 24)) return std::unexpected(TdsError::protocol(std::format("daten: day count {} does not fit 3 bytes", v.days)));
  put_uint_le(out, v.days, 3);
  return {};
}

std::expected<void, TdsError> encode_time_increments(const Time& v, std::vector<std::uint8_t>& out) {
  auto width = time_byte_length(v.scale);
  if (!width) return std::unexpected(width.error());
  // The shift is at most 40 bits, so it is defined for a 64-bit value. This checks the byte width
  // only; a count beyond one day can still pass.
  if (v.increments >> (8 * *width) != 0)
    return std::unexpected(TdsError::protocol(std::format("timen: {} increments do not fit scale {}", v.increments, v.scale)));
  put_uint_le(out, v.increments, *width);
  return {};
}

std::expected<void, TdsError> encode_datetime2(const DateTime2& v, std::vector<std::uint8_t>& out) {
  if (v.date.days >= (1u << 24)) return encode_date(v.date, out);  // refuse before writing the time
  auto t = encode_time_increments(v.time, out);
  if (!t) return t;
  return encode_date(v.date, out);
}

// The offset comes last and cannot fail, so once the datetime2 part is written the whole value is.
std::expected<void, TdsError> encode_datetimeoffset(const DateTimeOffset& v, std::vector<std::uint8_t>& out) {
  auto r = encode_datetime2(v.datetime2, out);
  if (!r) return r;
  // The cast keeps the two's complement bits of a negative offset: -60 becomes 0xFFC4.
  put_u16_le(out, static_cast<std::uint16_t>(v.offset));
  return {};
}

void encode_datetime(const DateTime& v, std::vector<std::uint8_t>& out) {
  // Days before 1900 are negative and keep their bit pattern in the same way.
  put_u32_le(out, static_cast<std::uint32_t>(v.days));
  put_u32_le(out, v.seconds_fragments);
}

void encode_smalldatetime(const SmallDateTime& v, std::vector<std::uint8_t>& out) {
  put_u16_le(out, v.days);
  put_u16_le(out, v.seconds_fragments);
}

}  // namespace quorvel::tds
