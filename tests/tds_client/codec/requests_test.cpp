/*
 * Checks the bytes of the requests sent after login: SQL batches, RPC calls and their parameters.
 * Both request kinds begin with the same header block, kept in kHeaders0. A parameter is a name, a
 * status byte and then a type-specific value, and the table test pairs each value's encoding with
 * the SQL type name declared for it. The two must stay in step, since both are derived from the
 * same ColumnData.
 */
#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"
#include "tds_client/tds/codec/rpc_request.hpp"

namespace quorvel::tds {
namespace {
using test::ascii16;
using test::cat;
using test::hex;

// Total length 22, then one header of 18 bytes: its own length (4), type (2), transaction
// descriptor (8) and request count (4). The descriptor is zero here.
const auto kHeaders0 = "16 00 00 00 12 00 00 00 02 00  00 00 00 00 00 00 00 00  01 00 00 00";

TEST(SqlBatch, Bytes) {
  std::vector<std::uint8_t> out;
  encode_sql_batch(SqlBatch{"", 0}, out);
  EXPECT_EQ(out, hex(kHeaders0));
  out.clear();
  // The descriptor is written little-endian, so 0x0102030405060708 appears reversed. The SQL text
  // follows as UTF-16 with no length prefix and runs to the end of the message.
  encode_sql_batch(SqlBatch{"ab\xF0\x9F\x98\x80", 0x0102030405060708}, out);
  EXPECT_EQ(out, hex("16 00 00 00 12 00 00 00 02 00  08 07 06 05 04 03 02 01  01 00 00 00  61 00 62 00 3D D8 00 DE"));
}

TEST(Rpc, EmptyCall) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_rpc_request(RpcRequest{}, out));
  // FF FF stands where a name length would be and says that a procedure number follows, here 10.
  // The last two bytes are the option flags.
  EXPECT_EQ(out, cat({hex(kHeaders0), hex("FF FF 0A 00 00 00")}));
}

TEST(Rpc, ParameterLayouts) {
  struct Case {
    const char* name;
    ColumnData value;
    std::vector<std::uint8_t> bytes;  // after the name and status
    const char* declared;
  };
  // Held with its first three groups reversed compared with the wire, so 33 22 11 00 here is sent
  // as 00 11 22 33.
  Guid g{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Many rows follow the pattern type, maximum size, actual size, data. Numeric precision comes
  // from the digits but is never below the scale in these rows: 12345 with scale 2 gives (5,2), 5
  // with scale 38 gives (38,38). Null values shrink to the single byte 1F, yet keep a declared
  // type name based on their kind.
  std::vector<Case> cases = {
      {"a", ColumnData::i32(5), hex("26 04 04 05 00 00 00"), "int"},
      {"a", ColumnData::u8(7), hex("26 01 01 07"), "tinyint"},
      {"a", ColumnData::i16(-2), hex("26 02 02 FE FF"), "smallint"},
      {"a", ColumnData::i64(1), hex("26 08 08 01 00 00 00 00 00 00 00"), "bigint"},
      {"a", ColumnData::f32(1.5f), hex("6D 04 04 00 00 C0 3F"), "float(24)"},
      {"a", ColumnData::f64(1.5), hex("6D 08 08 00 00 00 00 00 00 F8 3F"), "float(53)"},
      {"a", ColumnData::bit(true), hex("68 01 01 01"), "bit"},
      {"a", ColumnData::string("ab"), hex("E7 40 1F 00 00 00 00 00 04 00 61 00 62 00"), "nvarchar(4000)"},
      {"a", ColumnData::guid(g), hex("24 10 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), "uniqueidentifier"},
      {"a", ColumnData::binary(std::vector<std::uint8_t>{1, 2}), hex("A5 40 1F 02 00 01 02"), "varbinary(8000)"},
      {"a", ColumnData::numeric(Numeric::new_with_scale(12345, 2)), hex("6C 05 05 02 05 01 39 30 00 00"), "numeric(5,2)"},
      {"a", ColumnData::numeric(Numeric::new_with_scale(5, 38)),
       hex("6C 11 26 26 11 01 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "numeric(38,38)"},
      {"a", ColumnData::xml(XmlData{"ab", nullptr}), hex("F1 00 FE FF FF FF FF FF FF FF 04 00 00 00 61 00 62 00 00 00 00 00"), "xml"},
      {"a", ColumnData::datetime(DateTime{1, 2}), hex("6F 08 08 01 00 00 00 02 00 00 00"), "datetime"},
      {"a", ColumnData::smalldatetime(SmallDateTime{1, 2}), hex("6F 04 04 01 00 02 00"), "smalldatetime"},
      {"a", ColumnData::time(Time{1, 3}), hex("29 03 04 01 00 00 00"), "time"},
      {"a", ColumnData::date(Date{731738}), hex("28 03 5A 2A 0B"), "date"},
      {"a", ColumnData::datetime2(DateTime2{Date{1}, Time{2, 7}}), hex("2A 07 08 02 00 00 00 00 01 00 00"), "datetime2"},
      {"a", ColumnData::datetimeoffset(DateTimeOffset{DateTime2{Date{738885}, Time{0, 0}}, 60}),
       hex("2B 00 08 00 00 00 45 46 0B 3C 00"), "datetimeoffset"},
      {"a", ColumnData::binary(std::nullopt), hex("1F"), "varbinary(max)"},
      {"a", ColumnData::numeric(std::nullopt), hex("1F"), "numeric"},
      {"a", ColumnData::string(std::nullopt), hex("1F"), "nvarchar(4000)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_rpc_param(RpcParam{c.name, 0, c.value}, out)) << c.value.debug();
    // The common prefix is the name length in UTF-16 units, the name "a" and a zero status byte.
    EXPECT_EQ(out, cat({hex("01 61 00 00"), c.bytes})) << c.value.debug();
    EXPECT_EQ(sql_type_name_for_param(c.value), c.declared) << c.value.debug();
  }
}

TEST(Rpc, NullParameterNamedStmt) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_rpc_param(RpcParam{"stmt", 0, ColumnData::string(std::nullopt)}, out));
  EXPECT_EQ(out, cat({hex("04"), ascii16("stmt"), hex("00 1F")}));
}

TEST(Rpc, LongStringsUsePlp) {
  const std::string s4000(4000, 'x');
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_rpc_param(RpcParam{"", 0, ColumnData::string(s4000)}, out));
  // 4000 characters take 8000 bytes, 0x1F40, the largest size sent with a plain two-byte length.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 12), hex("00 00 E7 40 1F 00 00 00 00 00 40 1F"));
  EXPECT_EQ(out.size(), 12u + 8000u);
  EXPECT_EQ(sql_type_name_for_param(ColumnData::string(s4000)), "nvarchar(4000)");

  const std::string s4001(4001, 'x');
  out.clear();
  ASSERT_TRUE(encode_rpc_param(RpcParam{"", 0, ColumnData::string(s4001)}, out));
  // One character more switches the maximum size to FF FF, followed by an 8-byte marker for
  // unknown total length and one chunk of 8002 bytes (42 1F). The declared type must change to
  // nvarchar(max) at the same point.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 22),
            hex("00 00 E7 FF FF 00 00 00 00 00 FE FF FF FF FF FF FF FF 42 1F 00 00"));
  // A chunk of length zero ends the value.
  EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 4, out.end()), hex("00 00 00 00"));
  EXPECT_EQ(out.size(), 22u + 8002u + 4u);
  EXPECT_EQ(sql_type_name_for_param(ColumnData::string(s4001)), "nvarchar(max)");
}

TEST(Rpc, InvalidTimeScaleFailsBeforeWriting) {
  std::vector<std::uint8_t> out;
  auto r = encode_column_data(ColumnData::time(Time{1, 8}), out, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timen: invalid scale 8");
  // The scale is checked before the type byte is written, so a failure leaves no partial value in
  // the buffer.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorvel::tds
