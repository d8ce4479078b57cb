/*
 * Checks the byte layout of the encoded time types, their scale and range limits, and their debug
 * texts. The encoders append to a caller's buffer, and a refused value must leave that buffer as
 * it was.
 */
#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/time.hpp"

namespace quorvel::tds {
namespace {
using test::hex;

TEST(TimeBodies, Widths) {
  const std::uint8_t widths[] = {3, 3, 3, 4, 4, 5, 5, 5};
  for (std::uint8_t s = 0; s < 8; ++s) EXPECT_EQ(time_byte_length(s).value(), widths[s]);
  EXPECT_EQ(time_byte_length(8).error().text(), "timen: invalid scale 8");
}

TEST(TimeBodies, Encoders) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_time_increments(Time{1, 3}, out));
  EXPECT_EQ(out, hex("01 00 00 00"));
  out.clear();
  ASSERT_TRUE(encode_time_increments(Time{1, 7}, out));
  EXPECT_EQ(out, hex("01 00 00 00 00"));
  out.clear();
  EXPECT_FALSE(encode_time_increments(Time{1, 8}, out));
  EXPECT_TRUE(out.empty());
  // 1 << 24 needs a fourth byte, while scale 2 is stored in three.
  EXPECT_FALSE(encode_time_increments(Time{1u << 24, 2}, out));  // wider than 3 bytes
  EXPECT_TRUE(out.empty());
  // Time comes first, then the date, then the offset in minutes: 738885 is 0x0B4645, written 45 46
  // 0B, and 60 is 3C 00.
  ASSERT_TRUE(encode_datetimeoffset(DateTimeOffset{DateTime2{Date{738885}, Time{0, 0}}, 60}, out));
  EXPECT_EQ(out, hex("00 00 00 45 46 0B 3C 00"));
  out.clear();
  EXPECT_FALSE(encode_date(Date{1u << 24}, out));
  // The time is valid and precedes the date on the wire, yet none of its bytes may remain when the
  // date is refused.
  EXPECT_FALSE(encode_datetime2(DateTime2{Date{1u << 24}, Time{0, 7}}, out));
  EXPECT_TRUE(out.empty());
  encode_datetime(DateTime{-2, 300}, out);
  encode_smalldatetime(SmallDateTime{3, 4}, out);
  EXPECT_EQ(out, hex("FE FF FF FF 2C 01 00 00 03 00 04 00"));
}

TEST(TimeBodies, DebugTexts) {
  EXPECT_EQ(debug_text(Time{5, 7}), "Time { increments: 5, scale: 7 }");
  EXPECT_EQ(debug_text(Date{3}), "Date(3)");
  EXPECT_EQ(debug_text(DateTimeOffset{DateTime2{Date{1}, Time{2, 3}}, -60}),
            "DateTimeOffset { datetime2: DateTime2 { date: Date(1), time: Time { increments: 2, scale: 3 } }, offset: -60 }");
}

}  // namespace
}  // namespace quorvel::tds
