/*
 * Checks that decode_column_data turns TDS wire bytes into typed ColumnData, and that the debug,
 * text and conversion helpers for those values give exact results. Decoding is table driven: a row
 * pairs a TypeInfo, which fixes how the bytes are read, with the bytes and an expected value or
 * error. A failed decode is either Incomplete, when the input ends too early, or a TdsError, when
 * the bytes are wrong. The tests keep the two apart because more data can cure only the first.
 * Valid rows are therefore replayed cut short, while malformed rows must fail even if their
 * payload is absent.
 */
#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/codec/column_data/decode.hpp"

namespace quorvel::tds {
namespace {
using test::cat;
using test::hex;

// Language id first, then sort id, in the order the encoding error text prints them. Under this
// pair the single byte E9 decodes to U+00E9, which comes out as the UTF-8 bytes C3 A9.
const Collation kLatin1{0x00D00409, 52};

// A row must hold exactly one encoded value: a trailing byte would break the position check in the
// loop, and a missing one would make the decode incomplete.
struct Good {
  const char* name;
  // Carries the declared size, scale or collation, which the bytes do not repeat. The same byte 00
  // is a null i32 under Intn of size 4 and a null i64 under size 8.
  TypeInfo ty;
  // Empty for the fixed Null type, which takes nothing from the stream.
  std::vector<std::uint8_t> bytes;
  ColumnData expected;
};

// Fixed types start directly with the value. Nullable numbers, dates and guids have a one-byte
// length, where 00 means null. Short strings and binaries have a two-byte length, where FFFF means
// null and 0000 means empty. Size 0xFFFF and xml use an eight-byte total, then chunks with
// four-byte lengths up to a zero length; a total of all FF is null and FE FF.. leaves the total
// open. Text, NText and Image put a pointer length, the pointer, eight more bytes and a four-byte
// data length before the data.
TEST(ColumnValues, Decode) {
  // Held in text order. On the wire the first three groups are little-endian, so
  // 00112233-4455-6677 arrives as 33 22 11 00 55 44 77 66, while the last eight bytes keep their
  // order.
  Guid g{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Shared by the xml row's TypeInfo and its expected value, so the two match whether schemas are
  // compared by pointer or by content.
  auto schema = std::make_shared<const XmlSchema>(XmlSchema{"d", "o", "c"});
  // Money sends its high four bytes first, so four zeros and then 98 3A 00 00 is 15000
  // ten-thousandths, or 1.5. Decimal 05 00 39 30 00 00 is length 5, sign 00 for negative and
  // magnitude 0x3039, or 12345, which is -123.45 at scale 2. Date 5A 2A 0B is the little-endian
  // number 0x0B2A5A, or 731738. Offset C4 FF is -60 as a signed 16-bit value. A received length
  // may be below the declared size and then picks the type: 02 under Intn 8 gives an i16.
  std::vector<Good> cases = {
      {"null type", TypeInfo::fixed(FixedLenType::Null), {}, ColumnData::bit(std::nullopt)},
      {"int1", TypeInfo::fixed(FixedLenType::Int1), hex("FF"), ColumnData::u8(255)},
      {"bit", TypeInfo::fixed(FixedLenType::Bit), hex("02"), ColumnData::bit(true)},
      {"int2", TypeInfo::fixed(FixedLenType::Int2), hex("FE FF"), ColumnData::i16(-2)},
      {"int4", TypeInfo::fixed(FixedLenType::Int4), hex("01 00 00 80"), ColumnData::i32(INT32_MIN + 1)},
      {"int8", TypeInfo::fixed(FixedLenType::Int8), hex("FF FF FF FF FF FF FF FF"), ColumnData::i64(-1)},
      {"float4", TypeInfo::fixed(FixedLenType::Float4), hex("00 00 C0 3F"), ColumnData::f32(1.5f)},
      {"float8", TypeInfo::fixed(FixedLenType::Float8), hex("00 00 00 00 00 00 F8 3F"), ColumnData::f64(1.5)},
      {"money", TypeInfo::fixed(FixedLenType::Money), hex("00 00 00 00 98 3A 00 00"), ColumnData::f64(1.5)},
      {"money neg", TypeInfo::fixed(FixedLenType::Money), hex("FF FF FF FF FF FF FF FF"), ColumnData::f64(-0.0001)},
      {"smallmoney", TypeInfo::fixed(FixedLenType::Money4), hex("10 27 00 00"), ColumnData::f64(1.0)},
      {"datetime", TypeInfo::fixed(FixedLenType::Datetime), hex("FF FF FF FF 2C 01 00 00"), ColumnData::datetime(DateTime{-1, 300})},
      {"smalldatetime", TypeInfo::fixed(FixedLenType::Datetime4), hex("01 00 3C 00"), ColumnData::smalldatetime(SmallDateTime{1, 60})},
      {"intn null len4", TypeInfo::sized(VarLenType::Intn, 4), hex("00"), ColumnData::i32(std::nullopt)},
      {"intn null len8", TypeInfo::sized(VarLenType::Intn, 8), hex("00"), ColumnData::i64(std::nullopt)},
      {"intn null len1", TypeInfo::sized(VarLenType::Intn, 1), hex("00"), ColumnData::u8(std::nullopt)},
      {"intn 2", TypeInfo::sized(VarLenType::Intn, 8), hex("02 01 00"), ColumnData::i16(1)},
      {"bitn", TypeInfo::sized(VarLenType::Bitn, 1), hex("01 00"), ColumnData::bit(false)},
      {"bitn null", TypeInfo::sized(VarLenType::Bitn, 1), hex("00"), ColumnData::bit(std::nullopt)},
      {"floatn 4", TypeInfo::sized(VarLenType::Floatn, 8), hex("04 00 00 C0 3F"), ColumnData::f32(1.5f)},
      {"floatn null 4", TypeInfo::sized(VarLenType::Floatn, 4), hex("00"), ColumnData::f32(std::nullopt)},
      {"floatn null 8", TypeInfo::sized(VarLenType::Floatn, 8), hex("00"), ColumnData::f64(std::nullopt)},
      {"moneyn 4", TypeInfo::sized(VarLenType::Money, 4), hex("04 10 27 00 00"), ColumnData::f64(1.0)},
      {"moneyn null", TypeInfo::sized(VarLenType::Money, 8), hex("00"), ColumnData::f64(std::nullopt)},
      {"guid", TypeInfo::sized(VarLenType::Guid, 16), hex("10 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"), ColumnData::guid(g)},
      {"guid null", TypeInfo::sized(VarLenType::Guid, 16), hex("00"), ColumnData::guid(std::nullopt)},
      {"decimal neg", TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2), hex("05 00 39 30 00 00"),
       ColumnData::numeric(Numeric::new_with_scale(-12345, 2))},
      {"decimal 17", TypeInfo::precision(VarLenType::Numericn, 17, 38, 0),
       hex("11 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), ColumnData::numeric(Numeric::new_with_scale(1, 0))},
      {"decimal null", TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2), hex("00"), ColumnData::numeric(std::nullopt)},
      {"nvarchar null", TypeInfo::sized(VarLenType::NVarchar, 20, kLatin1), hex("FF FF"), ColumnData::string(std::nullopt)},
      {"nvarchar empty", TypeInfo::sized(VarLenType::NVarchar, 20, kLatin1), hex("00 00"), ColumnData::string("")},
      {"nchar keeps blanks", TypeInfo::sized(VarLenType::NChar, 6, kLatin1), hex("06 00 61 00 20 00 20 00"), ColumnData::string("a  ")},
      {"nvarchar max", TypeInfo::sized(VarLenType::NVarchar, 0xFFFF, kLatin1),
       hex("FE FF FF FF FF FF FF FF 04 00 00 00 61 00 62 00 00 00 00 00"), ColumnData::string("ab")},
      {"nvarchar max two chunks, total given", TypeInfo::sized(VarLenType::NVarchar, 0xFFFF, kLatin1),
       hex("04 00 00 00 00 00 00 00 02 00 00 00 61 00 02 00 00 00 62 00 00 00 00 00"), ColumnData::string("ab")},
      {"nvarchar max null", TypeInfo::sized(VarLenType::NVarchar, 0xFFFF, kLatin1), hex("FF FF FF FF FF FF FF FF"),
       ColumnData::string(std::nullopt)},
      {"nvarchar surrogate pair", TypeInfo::sized(VarLenType::NVarchar, 20, kLatin1), hex("04 00 3D D8 00 DE"),
       ColumnData::string("\xF0\x9F\x98\x80")},
      {"varchar 1252", TypeInfo::sized(VarLenType::BigVarChar, 20, kLatin1), hex("01 00 E9"), ColumnData::string("\xC3\xA9")},
      {"varchar null skips collation", TypeInfo::sized(VarLenType::BigVarChar, 20, Collation{0x7F, 0}), hex("FF FF"),
       ColumnData::string(std::nullopt)},
      {"varbinary", TypeInfo::sized(VarLenType::BigVarBin, 20), hex("02 00 01 02"), ColumnData::binary(Bytes{1, 2})},
      {"varbinary max empty", TypeInfo::sized(VarLenType::BigVarBin, 0xFFFF), hex("FE FF FF FF FF FF FF FF 00 00 00 00"),
       ColumnData::binary(Bytes{})},
      {"text null", TypeInfo::sized(VarLenType::Text, 16, kLatin1), hex("00"), ColumnData::string(std::nullopt)},
      {"text", TypeInfo::sized(VarLenType::Text, 16, kLatin1),
       cat({hex("10"), Bytes(16, 0xAB), Bytes(8, 0), hex("02 00 00 00 61 E9")}), ColumnData::string("a\xC3\xA9")},
      {"ntext", TypeInfo::sized(VarLenType::NText, 16, kLatin1), cat({hex("01 AB"), Bytes(8, 0), hex("02 00 00 00 61 00")}),
       ColumnData::string("a")},
      {"image", TypeInfo::sized(VarLenType::Image, 16), cat({hex("10"), Bytes(16, 1), Bytes(8, 2), hex("01 00 00 00 07")}),
       ColumnData::binary(Bytes{7})},
      {"image null", TypeInfo::sized(VarLenType::Image, 16), hex("00"), ColumnData::binary(std::nullopt)},
      {"xml", TypeInfo::xml(schema), hex("FE FF FF FF FF FF FF FF 04 00 00 00 61 00 62 00 00 00 00 00"),
       ColumnData::xml(XmlData{"ab", schema})},
      {"xml null", TypeInfo::xml(), hex("FF FF FF FF FF FF FF FF"), ColumnData::xml(std::nullopt)},
      {"date", TypeInfo::sized(VarLenType::Daten, 3), hex("03 5A 2A 0B"), ColumnData::date(Date{731738})},
      {"date zero", TypeInfo::sized(VarLenType::Daten, 3), hex("03 00 00 00"), ColumnData::date(Date{0})},
      {"date null", TypeInfo::sized(VarLenType::Daten, 3), hex("00"), ColumnData::date(std::nullopt)},
      {"time 7", TypeInfo::sized(VarLenType::Timen, 7), hex("05 FF BF 69 2A C9"), ColumnData::time(Time{863999999999, 7})},
      {"time 0", TypeInfo::sized(VarLenType::Timen, 0), hex("03 01 00 00"), ColumnData::time(Time{1, 0})},
      {"time 4", TypeInfo::sized(VarLenType::Timen, 4), hex("04 01 00 00 00"), ColumnData::time(Time{1, 4})},
      {"time null", TypeInfo::sized(VarLenType::Timen, 7), hex("00"), ColumnData::time(std::nullopt)},
      {"datetime2", TypeInfo::sized(VarLenType::Datetime2, 7), hex("08 01 00 00 00 00 5A 2A 0B"),
       ColumnData::datetime2(DateTime2{Date{731738}, Time{1, 7}})},
      {"dto", TypeInfo::sized(VarLenType::DatetimeOffsetn, 7), hex("0A 01 00 00 00 00 5A 2A 0B C4 FF"),
       ColumnData::datetimeoffset(DateTimeOffset{DateTime2{Date{731738}, Time{1, 7}}, -60})},
      {"datetimen 8 null", TypeInfo::sized(VarLenType::Datetimen, 8), hex("00"), ColumnData::datetime(std::nullopt)},
      {"datetimen 4 null", TypeInfo::sized(VarLenType::Datetimen, 4), hex("00"), ColumnData::smalldatetime(std::nullopt)},
      {"datetimen small in 8", TypeInfo::sized(VarLenType::Datetimen, 8), hex("04 01 00 02 00"),
       ColumnData::smalldatetime(SmallDateTime{1, 2})},
  };
  // The whole value is decoded first, then its prefixes. A failed ASSERT leaves the test function,
  // so later rows do not run, while a failed EXPECT lets the loop go on.
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = decode_column_data(r, c.ty);
    // The error is a variant, so is_incomplete has to be asked first: std::get<TdsError> throws
    // when it holds Incomplete. The message is built only if the assertion fails.
    ASSERT_TRUE(v) << c.name << ": " << (is_incomplete(v.error()) ? "incomplete" : std::get<TdsError>(v.error()).display());
    EXPECT_EQ(*v, c.expected) << c.name << ": " << v->debug();
    // The decoder must stop right behind the value, or the next column would be read from a wrong
    // offset. For chunked values this also proves that the closing zero length was consumed.
    EXPECT_EQ(r.pos(), c.bytes.size()) << c.name;
    // Every proper prefix suspends without an error.
    for (std::size_t k = 0; k < c.bytes.size(); ++k) {
      // A fresh reader is used for each prefix, so a retry decodes from the start with no state
      // carried over. The Null row has no bytes and so no prefixes to try.
      Reader p(std::span(c.bytes).first(k));
      auto pv = decode_column_data(p, c.ty);
      ASSERT_FALSE(pv) << c.name << " prefix " << k;
      ASSERT_TRUE(is_incomplete(pv.error())) << c.name << " prefix " << k << ": " << std::get<TdsError>(pv.error()).display();
      // The needed count is measured from the start of the buffer, not from its end. It must
      // exceed k, or a caller waiting for that many bytes would retry with the same input and make
      // no progress.
      EXPECT_GT(std::get<Incomplete>(pv.error()).needed, k) << c.name;
    }
  }
}

// Several rows end right after the length byte. 05 alone under Floatn must be rejected at once,
// since waiting for five more bytes would only delay an error that is already certain.
TEST(ColumnValues, Malformed) {
  // Other rows fail on the value itself. The decimal magnitude with top byte 80 is 2^127, one
  // above the largest signed 128-bit number; 00 DC is a low surrogate with no high one before it;
  // an NVarchar length of 3 is not a whole number of two-byte units.
  struct Bad {
    TypeInfo ty;
    // Kept as hex text so that it can also label a failure.
    const char* bytes;
    TdsError::Kind kind;
    // Empty means that just the kind is compared, as in the UTF-16 row. The number in a message
    // need not be the received length: Timen reports its scale 7 when the length byte is 04, and
    // Datetimen its declared size 8 when 06 arrives.
    const char* text;
  } cases[] = {
      {TypeInfo::sized(VarLenType::Bitn, 1), "02 00 00", TdsError::Kind::Protocol, "bitn: length of 2 is invalid"},
      {TypeInfo::sized(VarLenType::Floatn, 8), "05", TdsError::Kind::Protocol, "floatn: length of 5 is invalid"},
      {TypeInfo::sized(VarLenType::Guid, 16), "0F", TdsError::Kind::Protocol, "guid: length of 15 is invalid"},
      {TypeInfo::sized(VarLenType::Money, 8), "03", TdsError::Kind::Protocol, "money: length of 3 is invalid"},
      {TypeInfo::sized(VarLenType::Intn, 4), "03", TdsError::Kind::Protocol, "intn: length of 3 is invalid"},
      {TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2), "05 02", TdsError::Kind::Protocol, "decimal: invalid sign"},
      {TypeInfo::precision(VarLenType::Decimaln, 5, 5, 2), "06 01", TdsError::Kind::Protocol, "decimal/numeric: invalid length of 6 received"},
      {TypeInfo::precision(VarLenType::Decimaln, 17, 38, 2), "11 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80",
       TdsError::Kind::Protocol, "decimal/numeric: value out of range"},
      {TypeInfo::sized(VarLenType::NVarchar, 20, kLatin1), "03 00 61 00 62", TdsError::Kind::Protocol, "nvarchar: invalid plp length"},
      {TypeInfo::sized(VarLenType::NVarchar, 20, kLatin1), "02 00 00 DC", TdsError::Kind::Utf16, ""},
      {TypeInfo::sized(VarLenType::BigVarChar, 20, Collation{0x00D00408, 112}), "01 00 AA", TdsError::Kind::Encoding,
       "invalid sequence"},
      {TypeInfo::sized(VarLenType::BigVarChar, 20, Collation{0x7F, 0}), "01 00 41", TdsError::Kind::Encoding,
       "encoding: unspported encoding (LCID: 0x7f, sort ID: 0)"},
      {TypeInfo::sized(VarLenType::Daten, 3), "02", TdsError::Kind::Protocol, "daten: length of 2 is invalid"},
      {TypeInfo::sized(VarLenType::Timen, 7), "04", TdsError::Kind::Protocol, "timen: invalid length 7"},
      {TypeInfo::sized(VarLenType::Timen, 8), "05", TdsError::Kind::Protocol, "timen: invalid length 8"},
      {TypeInfo::sized(VarLenType::Datetime2, 7), "02", TdsError::Kind::Protocol, "timen: invalid length 7"},
      {TypeInfo::sized(VarLenType::Datetimen, 8), "06", TdsError::Kind::Protocol, "datetimen: length of 8 is invalid"},
      {TypeInfo::sized(VarLenType::NText, 16, kLatin1), "01 00 00 00 00 00 00 00 00 00 01 00 00 00 61", TdsError::Kind::Protocol,
       "ntext: odd byte count 1"},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    Reader r(b);
    auto v = decode_column_data(r, c.ty);
    ASSERT_FALSE(v) << c.bytes;
    // Incomplete would pass the previous check as well, so it is ruled out before std::get, which
    // would throw on it.
    ASSERT_FALSE(is_incomplete(v.error())) << c.bytes;
    const auto& e = std::get<TdsError>(v.error());
    EXPECT_EQ(e.kind(), c.kind) << c.bytes;
    if (*c.text) {
      EXPECT_EQ(e.text(), c.text) << c.bytes;
    }
  }
}

TEST(ColumnValues, PlpReservesOnlyReceivedBytes) {
  // Announced total of 2^62 bytes, one 2-byte chunk, no terminator yet: incomplete, no huge allocation.
  auto b = hex("00 00 00 00 00 00 00 40 02 00 00 00 61 00");
  Reader r(b);
  // Called directly, with the size 0xFFFF that selects chunked data in the rows above.
  auto v = decode_plp(r, 0xFFFF);
  ASSERT_FALSE(v);
  EXPECT_TRUE(is_incomplete(v.error()));
  // The 14 bytes end exactly behind the first chunk, so the next item is a four-byte chunk length:
  // 14 + 4 = 18.
  EXPECT_EQ(std::get<Incomplete>(v.error()).needed, b.size() + 4);
  auto done = cat({b, hex("00 00 00 00")});
  // A zero chunk length ends the value although 2 bytes arrived and 2^62 were announced, so the
  // total is not enforced against the chunks.
  Reader r2(done);
  auto ok = decode_plp(r2, 0xFFFF);
  ASSERT_TRUE(ok);
  // One star unwraps the result, the other the value inside it, a level that leaves room for null.
  EXPECT_EQ(**ok, hex("61 00"));
}

TEST(ColumnValues, DebugAndText) {
  EXPECT_EQ(ColumnData::i32(5).debug(), "I32(Some(5))");
  EXPECT_EQ(ColumnData::bit(std::nullopt).debug(), "Bit(None)");
  // A whole float keeps its .0, which tells it apart from an integer in the output.
  EXPECT_EQ(ColumnData::f64(1.0).debug(), "F64(Some(1.0))");
  EXPECT_EQ(ColumnData::f64(0.1).debug(), "F64(Some(0.1))");
  EXPECT_EQ(ColumnData::string("a\"b").debug(), "String(Some(\"a\\\"b\"))");
  EXPECT_EQ(ColumnData::binary(Bytes{1, 255}).debug(), "Binary(Some([1, 255]))");
  EXPECT_EQ(ColumnData::guid(Guid{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}).debug(),
            "Guid(Some(00112233-4455-6677-8899-aabbccddeeff))");
  EXPECT_EQ(ColumnData::time(Time{5, 7}).debug(), "Time(Some(Time { increments: 5, scale: 7 }))");
  EXPECT_EQ(ColumnData::date(Date{3}).debug(), "Date(Some(Date(3)))");
  EXPECT_EQ(Numeric::new_with_scale(12345, 2).to_string(), "123.45");
  // The sign has to survive an integer part of zero: -45 at scale 2 is -0.45.
  EXPECT_EQ(Numeric::new_with_scale(-45, 2).to_string(), "-0.45");
  // Scale 0 still prints one decimal digit.
  EXPECT_EQ(Numeric::new_with_scale(7, 0).to_string(), "7.0");
  EXPECT_EQ(Numeric::new_with_scale(5, 3).to_string(), "0.005");
  // Integer digits plus scale: 123.45 has 3 + 2 = 5.
  EXPECT_EQ(numeric_precision(Numeric::new_with_scale(12345, 2)), 5);
  // A zero integer part still counts as one digit, so 0.05 needs 1 + 2 = 3.
  EXPECT_EQ(numeric_precision(Numeric::new_with_scale(5, 2)), 3);
  // Scale 38 is writable: 0.5 at scale 38 fits decimal(38,38), the largest precision there is.
  EXPECT_EQ(numeric_precision(Numeric::new_with_scale(5, 38)), 38);
  // 1 + 37 reaches 38 without the cap, whereas scale 38 above would give 39 and is held at 38.
  EXPECT_EQ(numeric_precision(Numeric::new_with_scale(0, 37)), 38);
  EXPECT_EQ(ColumnData::numeric(Numeric::new_with_scale(-12345, 2)).debug(), "Numeric(Some(-123.45))");
}

// Conversions do not widen: an i64 is taken from an I64 value only. A null is accepted from I64,
// I32 and U8, but not from I16.
TEST(ColumnValues, Conversions) {
  EXPECT_EQ(i64_from_column_data(ColumnData::i64(std::nullopt)).value(), std::nullopt);
  EXPECT_EQ(i64_from_column_data(ColumnData::i64(9)).value(), 9);
  EXPECT_EQ(i64_from_column_data(ColumnData::i32(std::nullopt)).value(), std::nullopt);
  EXPECT_EQ(i64_from_column_data(ColumnData::u8(std::nullopt)).value(), std::nullopt);
  // The same I32 type that passes as null is refused once it holds a value.
  auto e = i64_from_column_data(ColumnData::i32(5));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Conversion error: cannot interpret I32(Some(5)) as an i64 value");
  EXPECT_FALSE(i64_from_column_data(ColumnData::i16(std::nullopt)));
  EXPECT_EQ(bool_from_column_data(ColumnData::bit(true)).value(), true);
  // The bool conversion is stricter here than the i64 one: a null I32 is an error, not a null
  // bool.
  auto b = bool_from_column_data(ColumnData::i32(std::nullopt));
  ASSERT_FALSE(b);
  // text() leaves out the "Conversion error: " prefix that display() puts in front.
  EXPECT_EQ(b.error().text(), "cannot interpret I32(None) as an bool value");
}

}  // namespace
}  // namespace quorvel::tds
