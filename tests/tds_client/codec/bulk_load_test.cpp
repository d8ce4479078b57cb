/*
 * Compares the bytes written by the bulk-load encoders with expected hex dumps. The BulkValues
 * tests encode single values against a column's type, covering length prefixes, nulls, limits,
 * scale changes and refusals. The BulkTokens tests go on to column metadata, rows and the DONE
 * token, and then to a complete packet with its header. Encoders append to a buffer passed in by
 * the caller, so a test that reuses a buffer clears it first.
 */
#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"
#include "tds_client/tds/codec/header.hpp"

namespace quorvel::tds {
namespace {
using test::ascii16;
using test::cat;
using test::hex;

// On the wire this is the 32-bit number in little-endian order and then the second field: 09 04 D0
// 00 34, as seen in the metadata tests below.
const Collation kLatin1{0x00D00409, 52};

// A failed encode is recorded but does not stop the test; the returned bytes then normally fail
// the caller's comparison as well.
Bytes encode_ok(const ColumnData& v, const TypeInfo& ty) {
  Bytes out;
  auto r = encode_column_data(v, out, &ty);
  EXPECT_TRUE(r) << v.debug() << " -> " << (r ? "" : r.error().display());
  return out;
}

// If the encode succeeds by mistake, a placeholder error is returned, so callers can still inspect
// kind and text without touching an error that is not there. The buffer is dropped; tests that
// care about it call the encoder directly.
TdsError encode_err(const ColumnData& v, const TypeInfo& ty) {
  Bytes out;
  auto r = encode_column_data(v, out, &ty);
  EXPECT_FALSE(r) << v.debug();
  return r ? TdsError::protocol("<no error>") : r.error();
}

// Types of variable length put a length byte before the value, and a null is the length 0; fixed
// types write the bare value. The length is that of the value given, not of the column: an i16 of
// -1 in a 4-byte Intn column gives 02 FF FF, and an f32 in an 8-byte Floatn column gives 04 and
// four bytes.
TEST(BulkValues, Scalars) {
  struct Case {
    ColumnData v;
    TypeInfo ty;
    const char* bytes;
  } cases[] = {
      {ColumnData::i32(1), TypeInfo::sized(VarLenType::Intn, 4), "04 01 00 00 00"},
      {ColumnData::i32(std::nullopt), TypeInfo::sized(VarLenType::Intn, 4), "00"},
      {ColumnData::i16(-1), TypeInfo::sized(VarLenType::Intn, 4), "02 FF FF"},
      {ColumnData::i32(1), TypeInfo::fixed(FixedLenType::Int4), "01 00 00 00"},
      {ColumnData::u8(9), TypeInfo::fixed(FixedLenType::Int1), "09"},
      {ColumnData::i64(-2), TypeInfo::sized(VarLenType::Intn, 8), "08 FE FF FF FF FF FF FF FF"},
      {ColumnData::f32(1.5f), TypeInfo::sized(VarLenType::Floatn, 8), "04 00 00 C0 3F"},
      {ColumnData::f64(1.5), TypeInfo::fixed(FixedLenType::Float8), "00 00 00 00 00 00 F8 3F"},
      {ColumnData::bit(true), TypeInfo::fixed(FixedLenType::Bit), "01"},
      {ColumnData::bit(false), TypeInfo::sized(VarLenType::Bitn, 1), "01 00"},
      {ColumnData::bit(std::nullopt), TypeInfo::sized(VarLenType::Bitn, 1), "00"},
      {ColumnData::guid(Guid{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 8, 9, 10, 11, 12, 13, 14, 15}),
       TypeInfo::sized(VarLenType::Guid, 16), "10 33 22 11 00 55 44 77 66 08 09 0A 0B 0C 0D 0E 0F"},
      {ColumnData::guid(std::nullopt), TypeInfo::sized(VarLenType::Guid, 16), "00"},
      {ColumnData::numeric(Numeric::new_with_scale(12345, 2)), TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2),
       "05 01 39 30 00 00"},
      {ColumnData::numeric(Numeric::new_with_scale(-5, 1)), TypeInfo::precision(VarLenType::Decimaln, 5, 5, 1),
       "05 00 05 00 00 00"},
      {ColumnData::numeric(Numeric::new_with_scale(10000000000, 0)), TypeInfo::precision(VarLenType::Numericn, 9, 19, 0),
       "09 01 00 E4 0B 54 02 00 00 00"},
      {ColumnData::numeric(std::nullopt), TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2), "00"},
      {ColumnData::datetime(DateTime{1, 2}), TypeInfo::sized(VarLenType::Datetimen, 8), "08 01 00 00 00 02 00 00 00"},
      {ColumnData::datetime(DateTime{-1, 0}), TypeInfo::fixed(FixedLenType::Datetime), "FF FF FF FF 00 00 00 00"},
      {ColumnData::smalldatetime(SmallDateTime{1, 2}), TypeInfo::sized(VarLenType::Datetimen, 4), "04 01 00 02 00"},
      {ColumnData::smalldatetime(SmallDateTime{1, 2}), TypeInfo::fixed(FixedLenType::Datetime4), "01 00 02 00"},
      {ColumnData::date(Date{731738}), TypeInfo::sized(VarLenType::Daten, 3), "03 5A 2A 0B"},
      {ColumnData::date(std::nullopt), TypeInfo::sized(VarLenType::Daten, 3), "00"},
      {ColumnData::xml(std::nullopt), TypeInfo::xml(), "FF FF FF FF FF FF FF FF"},
      {ColumnData::xml(XmlData{"", nullptr}), TypeInfo::xml(), "FE FF FF FF FF FF FF FF 00 00 00 00"},
  };
  // Decimals are a length, a sign byte (1 for positive or zero, 0 for negative) and the unscaled
  // number in little-endian order: 123.45 is 12345, or 0x3039, so 05 01 39 30 00 00. A GUID has
  // its first three groups byte-swapped and the last eight bytes as they are. A null XML value is
  // eight FF bytes, while an empty one has a start marker and an end.
  for (const auto& c : cases) EXPECT_EQ(encode_ok(c.v, c.ty), hex(c.bytes)) << c.v.debug();
}

TEST(BulkValues, Strings) {
  // The length 0xFFFF marks a column without a fixed limit. Its values go in chunks: an 8-byte
  // marker, a 4-byte chunk length, the data and a 4-byte zero that ends the list.
  const auto nvmax = TypeInfo::sized(VarLenType::NVarchar, 0xFFFF, kLatin1);
  // An empty string has no chunk at all: the zero after the marker is already the end of the list.
  // This keeps it distinct from null, which is eight FF bytes.
  EXPECT_EQ(encode_ok(ColumnData::string(""), nvmax), hex("FE FF FF FF FF FF FF FF 00 00 00 00"));
  EXPECT_EQ(encode_ok(ColumnData::string("a"), nvmax), hex("FE FF FF FF FF FF FF FF 02 00 00 00 61 00 00 00 00 00"));
  EXPECT_EQ(encode_ok(ColumnData::string(std::nullopt), nvmax), hex("FF FF FF FF FF FF FF FF"));
  // 40000 characters become 80000 bytes of UTF-16 in one chunk, whose length 0x13880 is written 80
  // 38 01 00.
  auto big = encode_ok(ColumnData::string(std::string(40000, 'z')), nvmax);
  ASSERT_EQ(big.size(), 8u + 4 + 80000 + 4);
  EXPECT_EQ(Bytes(big.begin() + 8, big.begin() + 12), hex("80 38 01 00"));

  // The limit and the 2-byte length prefix count bytes, not characters: 20 bytes hold ten UTF-16
  // units, so eleven letters need 22 and are refused.
  const auto nv10 = TypeInfo::sized(VarLenType::NVarchar, 20, kLatin1);
  EXPECT_EQ(encode_ok(ColumnData::string("ab"), nv10), hex("04 00 61 00 62 00"));
  EXPECT_EQ(encode_ok(ColumnData::string(std::nullopt), nv10), hex("FF FF"));
  EXPECT_EQ(encode_err(ColumnData::string(std::string(11, 'x')), nv10).display(),
            "BULK UPLOAD input failure: Encoded string length 22 exceed column limit 20");
  // FF can never occur in UTF-8, so converting to UTF-16 fails.
  EXPECT_EQ(encode_err(ColumnData::string("\xFF"), nv10).kind(), TdsError::Kind::Utf8);

  // Text for this type is converted to the code page of the column's collation, and the limit
  // applies to the converted bytes. The two UTF-8 bytes C3 A9 become the single byte E9.
  const auto vc = TypeInfo::sized(VarLenType::BigVarChar, 2, kLatin1);
  EXPECT_EQ(encode_ok(ColumnData::string("\xC3\xA9"), vc), hex("01 00 E9"));
  EXPECT_EQ(encode_ok(ColumnData::string(std::nullopt), vc), hex("FF FF"));
  EXPECT_EQ(encode_err(ColumnData::string("abc"), vc).text(), "Encoded string length 3 exceed column limit 2");
  // Calls the encoder directly to look at the buffer: a character the code page lacks must leave
  // it empty, without even a length prefix.
  Bytes out;
  auto unrep = encode_column_data(ColumnData::string("\xE4\xB8\xAD"), out, &vc);
  ASSERT_FALSE(unrep);
  EXPECT_EQ(unrep.error().display(), "Encoding error: unrepresentable character");
  EXPECT_TRUE(out.empty());
  // The same type with another collation: U+3042 becomes the two Shift-JIS bytes 82 A0, so the
  // chunk length is 2.
  const auto vcmax = TypeInfo::sized(VarLenType::BigVarChar, 0xFFFF, Collation{0x00000411, 0});
  EXPECT_EQ(encode_ok(ColumnData::string("\xE3\x81\x82"), vcmax), hex("FE FF FF FF FF FF FF FF 02 00 00 00 82 A0 00 00 00 00"));
  // The letter itself is plain ASCII, so the error comes from a collation that gives no usable
  // encoding.
  EXPECT_EQ(encode_err(ColumnData::string("a"), TypeInfo::sized(VarLenType::BigChar, 10, Collation{0x7F, 0})).kind(),
            TdsError::Kind::Encoding);
}

// Binary columns follow the framing of strings, with a 2-byte length or chunks for 0xFFFF, but the
// bytes go out unconverted.
TEST(BulkValues, Binary) {
  const auto vb = TypeInfo::sized(VarLenType::BigVarBin, 2);
  EXPECT_EQ(encode_ok(ColumnData::binary(Bytes{1, 2}), vb), hex("02 00 01 02"));
  EXPECT_EQ(encode_ok(ColumnData::binary(std::nullopt), vb), hex("FF FF"));
  // Three bytes in a 2-byte column are refused rather than cut short.
  EXPECT_EQ(encode_err(ColumnData::binary(Bytes{1, 2, 3}), vb).text(), "Binary length 3 exceed column limit 2");
  const auto vbmax = TypeInfo::sized(VarLenType::BigVarBin, 0xFFFF);
  EXPECT_EQ(encode_ok(ColumnData::binary(Bytes{7}), vbmax), hex("FE FF FF FF FF FF FF FF 01 00 00 00 07 00 00 00 00"));
  // As with strings, empty data is the marker and the end of the list, while null is eight FF
  // bytes.
  EXPECT_EQ(encode_ok(ColumnData::binary(Bytes{}), vbmax), hex("FE FF FF FF FF FF FF FF 00 00 00 00"));
  EXPECT_EQ(encode_ok(ColumnData::binary(std::nullopt), vbmax), hex("FF FF FF FF FF FF FF FF"));
}

// The length byte covers the time, whose width depends on the column's scale, and the 3-byte date
// where there is one. Going from scale 7 to 3 divides by 10^4 and drops the rest: 12345678 gives
// 1234, or 0x04D2, where rounding would give 1235. Going from 0 to 7 turns 1 into 10000000, or
// 0x989680.
TEST(BulkValues, TemporalAtColumnScale) {
  // datetime2(7) value into a datetime2(3) column: increments / 10^4, 4-byte time.
  EXPECT_EQ(encode_ok(ColumnData::datetime2(DateTime2{Date{1}, Time{12345678, 7}}), TypeInfo::sized(VarLenType::Datetime2, 3)),
            hex("07 D2 04 00 00 01 00 00"));
  // datetime2(0) into datetime2(7): increments * 10^7, 5-byte time.
  EXPECT_EQ(encode_ok(ColumnData::datetime2(DateTime2{Date{2}, Time{1, 0}}), TypeInfo::sized(VarLenType::Datetime2, 7)),
            hex("08 80 96 98 00 00 02 00 00"));
  // time and datetimeoffset too are written at the column's scale.
  EXPECT_EQ(encode_ok(ColumnData::time(Time{12345678, 7}), TypeInfo::sized(VarLenType::Timen, 3)), hex("04 D2 04 00 00"));
  // Scale 0 takes the narrowest time, 3 bytes.
  EXPECT_EQ(encode_ok(ColumnData::time(Time{5, 0}), TypeInfo::sized(VarLenType::Timen, 0)), hex("03 05 00 00"));
  // 10 at scale 1 is one second, so 100 (0x64) at scale 2. The 8 bytes are 3 for the time, 3 for
  // the date and 2 for the offset of 60.
  EXPECT_EQ(encode_ok(ColumnData::datetimeoffset(DateTimeOffset{DateTime2{Date{738885}, Time{10, 1}}, 60}),
                      TypeInfo::sized(VarLenType::DatetimeOffsetn, 2)),
            hex("08 64 00 00 45 46 0B 3C 00"));
  // A null is a zero length whatever the scale.
  EXPECT_EQ(encode_ok(ColumnData::time(std::nullopt), TypeInfo::sized(VarLenType::Timen, 7)), hex("00"));
  // An invalid scale, of the column or of the value, is named as given and nothing is written.
  struct BadScale {
    ColumnData v;
    TypeInfo ty;
    // Holds the message without its "Protocol error: " prefix, which the loop adds.
    const char* text;
  } bad[] = {
      {ColumnData::time(Time{1, 7}), TypeInfo::sized(VarLenType::Timen, 9), "timen: invalid scale 9"},
      {ColumnData::datetime2(DateTime2{Date{1}, Time{1, 7}}), TypeInfo::sized(VarLenType::Datetime2, 200),
       "timen: invalid scale 200"},
      {ColumnData::time(Time{100, 9}), TypeInfo::sized(VarLenType::Timen, 7), "timen: invalid scale 9"},
      {ColumnData::datetime2(DateTime2{Date{1}, Time{100, 8}}), TypeInfo::sized(VarLenType::Datetime2, 7),
       "timen: invalid scale 8"},
      {ColumnData::datetimeoffset(DateTimeOffset{DateTime2{Date{1}, Time{100, 255}}, 0}),
       TypeInfo::sized(VarLenType::DatetimeOffsetn, 7), "timen: invalid scale 255"},
  };
  // Uses the encoder directly because the buffer matters too: the scale must be rejected before
  // any byte is written, the length byte included. The message says "timen" for the types that
  // contain a time as well.
  for (const auto& c : bad) {
    Bytes out;
    auto r = encode_column_data(c.v, out, &c.ty);
    ASSERT_FALSE(r) << c.v.debug();
    EXPECT_EQ(r.error().display(), std::string("Protocol error: ") + c.text) << c.v.debug();
    EXPECT_TRUE(out.empty()) << c.v.debug();
  }
}

// Values that do not suit the column are refused instead of converted, and the message names both
// the column type and the value.
TEST(BulkValues, Refusals) {
  // A fixed type has no length byte, so it has no way to express a null.
  EXPECT_EQ(encode_err(ColumnData::i32(std::nullopt), TypeInfo::fixed(FixedLenType::Int4)).display(),
            "BULK UPLOAD input failure: invalid data type, expecting Some(FixedLen(Int4)) but found I32(None)");
  // An i64 is not narrowed, even though 1 would fit into four bytes.
  EXPECT_EQ(encode_err(ColumnData::i64(1), TypeInfo::fixed(FixedLenType::Int4)).text(),
            "invalid data type, expecting Some(FixedLen(Int4)) but found I64(Some(1))");
  EXPECT_EQ(encode_err(ColumnData::string("a"), TypeInfo::sized(VarLenType::Intn, 4)).text(),
            "invalid data type, expecting Some(VarLenSized(VarLenContext { type: Intn, len: 4, collation: None })) but found "
            "String(Some(\"a\"))");
  // Unlike times, decimals are not rescaled: the value's scale must already equal the column's.
  EXPECT_EQ(encode_err(ColumnData::numeric(Numeric::new_with_scale(1, 3)), TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2)).text(),
            "decimal value of scale 3 does not match column scale 2");
  EXPECT_EQ(encode_err(ColumnData::f64(1.0), TypeInfo::sized(VarLenType::Money, 8)).kind(), TdsError::Kind::BulkInput);
}

// Shared by the metadata and row checks below: a nullable-width integer "a" and a string "b"
// limited to 20 bytes.
const std::vector<MetaDataColumn> kColumns = {
    {{0x0001, TypeInfo::sized(VarLenType::Intn, 4)}, "a"},
    {{0x0001, TypeInfo::sized(VarLenType::NVarchar, 20, kLatin1)}, "b"},
};

// Encodes the tokens of a bulk load one after another, reusing one buffer that is cleared before
// each.
TEST(BulkTokens, ColMetadataRowDone) {
  Bytes out;
  // After the token byte 81 come the column count in two bytes, four zero bytes, the flags, the
  // type and the name. The name's length is counted in characters, so "a" is 01 61 00.
  ASSERT_TRUE(encode_col_metadata_token(std::span(kColumns).first(1), out));
  EXPECT_EQ(out, hex("81 01 00  00 00 00 00  01 00  26 04  01 61 00"));
  out.clear();
  // The string column adds its limit (14 00) and the five collation bytes between type and name.
  ASSERT_TRUE(encode_col_metadata_token(kColumns, out));
  EXPECT_EQ(out, hex("81 02 00  00 00 00 00 01 00 26 04 01 61 00  00 00 00 00 01 00 E7 14 00 09 04 D0 00 34 01 62 00"));

  out.clear();
  // A row is the token byte D1 followed by the values back to back, each written as its column's
  // type demands.
  ASSERT_TRUE(encode_token_row(TokenRow{{ColumnData::i32(1), ColumnData::string("x")}}, out, kColumns));
  EXPECT_EQ(out, hex("D1 04 01 00 00 00 02 00 78 00"));

  out.clear();
  // A row must have as many values as there are columns; with fewer, nothing is filled in.
  auto bad = encode_token_row(TokenRow{{ColumnData::i32(1)}}, out, kColumns);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Expecting 2 columns but 1 were given");
  // The token byte is already written when the count is checked, so after an error the buffer
  // holds a partial row and cannot be sent as it is.
  EXPECT_EQ(out, hex("D1"));

  out.clear();
  // The token is 13 bytes long: FD, two 16-bit fields and a 64-bit row count.
  encode_done_token(DoneToken{}, out);
  EXPECT_EQ(out, hex("FD 00 00 00 00 00 00 00 00 00 00 00 00"));
  out.clear();
  // Distinct values show the order and width of the fields: 10 00, then C1 00, then 5 in eight
  // bytes.
  encode_done_token(DoneToken{0x10, 0xC1, 5}, out);
  EXPECT_EQ(out, hex("FD 10 00 C1 00 05 00 00 00 00 00 00 00"));

  // A row filled by push must encode like one built from a list. The null string is the 2-byte
  // length FF FF, as in the single-value test.
  auto row = TokenRow::with_capacity(2);
  row.push(ColumnData::i32(3));
  row.push(ColumnData::string(std::nullopt));
  out.clear();
  ASSERT_TRUE(encode_token_row(std::move(row), out, kColumns));
  EXPECT_EQ(out, hex("D1 04 03 00 00 00 FF FF"));
}

// The BulkLoadBCP request of MS-TDS section 4.12: one bit column "c1", one row, DONE.
TEST(BulkTokens, MsTdsSampleMessage) {
  // A fixed bit column has no length byte, neither in its type (32) nor in the row, where false is
  // the single byte 00.
  const std::vector<MetaDataColumn> cols = {{{0x0005, TypeInfo::fixed(FixedLenType::Bit)}, "c1"}};
  Bytes payload;
  ASSERT_TRUE(encode_col_metadata_token(cols, payload));
  ASSERT_TRUE(encode_token_row(TokenRow{{ColumnData::bit(false)}}, payload, cols));
  encode_done_token(DoneToken{}, payload);
  auto header = PacketHeader::bulk_load(1);
  header.set_status(PacketStatus::EndOfMessage);
  Bytes packet;
  // The header carries the total length, so the payload has to be complete first. Metadata takes
  // 15 bytes, the row 2 and DONE 13; with the 8-byte header that is 38, written as 00 26 with the
  // high byte first, unlike the little-endian payload.
  ASSERT_TRUE(encode_packet_header_into(header, payload.size(), packet));
  packet.insert(packet.end(), payload.begin(), payload.end());
  EXPECT_EQ(packet, hex("07 01 00 26 00 00 01 00 81 01 00 00 00 00 00 05"
                        "00 32 02 63 00 31 00 D1 00 FD 00 00 00 00 00 00"
                        "00 00 00 00 00 00"));
}

// What follows the type byte depends on the type: nothing for Int8 and Daten, the scale for
// Datetime2, a 2-byte limit for BigVarBin and BigChar, a 4-byte one for NText, and size, precision
// and scale for Numericn. Character types end with the collation. XML has a flag for a schema; its
// first two names have a 1-byte character count and the third a 2-byte count.
TEST(BulkTokens, TypeInfoForms) {
  struct Case {
    TypeInfo ty;
    const char* bytes;
  } cases[] = {
      {TypeInfo::fixed(FixedLenType::Int8), "7F"},
      {TypeInfo::sized(VarLenType::Daten, 3), "28"},
      {TypeInfo::sized(VarLenType::Datetime2, 7), "2A 07"},
      {TypeInfo::sized(VarLenType::BigVarBin, 0xFFFF), "A5 FF FF"},
      {TypeInfo::sized(VarLenType::BigChar, 10, kLatin1), "AF 0A 00 09 04 D0 00 34"},
      {TypeInfo::sized(VarLenType::NText, 0x7FFFFFFE, kLatin1), "63 FE FF FF 7F 09 04 D0 00 34"},
      {TypeInfo::precision(VarLenType::Numericn, 17, 38, 38), "6C 11 26 26"},
      {TypeInfo::xml(), "F1 00"},
      {TypeInfo::xml(std::make_shared<const XmlSchema>(XmlSchema{"d", "o", "c"})), "F1 01 01 64 00 01 6F 00 01 00 63 00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(encode_type_info(c.ty, out));
    EXPECT_EQ(out, hex(c.bytes)) << debug_text(c.ty);
  }
  Bytes out;
  // These two types have no bulk-load form here and must give an error.
  EXPECT_FALSE(encode_type_info(TypeInfo::sized(VarLenType::SSVariant, 8016), out));
  EXPECT_FALSE(encode_type_info(TypeInfo::sized(VarLenType::Udt, 0), out));
  // The refusal of a column's type has to pass through to the whole metadata token.
  std::vector<MetaDataColumn> udt = {{{0, TypeInfo::sized(VarLenType::Udt, 0)}, "u"}};
  EXPECT_FALSE(encode_col_metadata_token(udt, out));
}

}  // namespace
}  // namespace quorvel::tds
