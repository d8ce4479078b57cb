/*
 * Checks how column types are read from their wire form, mapped to ColumnType and printed, and how
 * a collation leads to a text encoding that converts bytes to UTF-8 and back. The chain runs from
 * the type decoder through the collation stored in a sized type to the encoding used for its text.
 * Malformed input and merely unfinished input must stay distinguishable along the way.
 */
#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/codec/encoding.hpp"
#include "tds_client/tds/codec/type_info.hpp"

namespace quorvel::tds {
namespace {
using test::cat;
using test::hex;

// Also checks how many bytes were consumed, since one byte too many or too few would misplace
// everything after the type. On failure it returns a plain Null type, so the caller's comparisons
// fail without reading an empty result.
TypeInfo decode_ok(const std::vector<std::uint8_t>& b, std::size_t expect_consumed) {
  Reader r(b);
  auto t = decode_type_info(r);
  EXPECT_TRUE(t.has_value());
  EXPECT_EQ(r.pos(), expect_consumed);
  return t ? *t : TypeInfo::fixed(FixedLenType::Null);
}

TEST(TypeInfo, DecodesEachForm) {
  auto intn = decode_ok(hex("26 04"), 2);
  EXPECT_EQ(intn, TypeInfo::sized(VarLenType::Intn, 4));
  EXPECT_EQ(column_type_of(intn), ColumnType::Int4);
  // Three is not an integer width, so the type decodes but stays the general Intn instead of
  // becoming a sized one.
  EXPECT_EQ(column_type_of(decode_ok(hex("26 03"), 2)), ColumnType::Intn);

  // After the type byte come the storage size 0x11 = 17, the precision 0x26 = 38 and the scale
  // 0x0A = 10.
  auto dec = decode_ok(hex("6A 11 26 0A"), 4);
  EXPECT_EQ(dec, TypeInfo::precision(VarLenType::Decimaln, 17, 38, 10));
  EXPECT_EQ(column_type_of(dec), ColumnType::Decimaln);

  auto nv = decode_ok(hex("E7 FF FF 09 04 D0 00 34"), 8);
  ASSERT_TRUE(nv.as_sized());
  // The length FF FF is kept as read; turning it into max is left to later steps.
  EXPECT_EQ(nv.as_sized()->ctx.len, 0xFFFFu);
  // The locale is the low part of the info word, so 0x00D00409 gives 0x0409.
  EXPECT_EQ(nv.as_sized()->ctx.collation->lcid(), 0x0409);
  EXPECT_EQ(nv.as_sized()->ctx.collation->sort_id, 52);
  EXPECT_EQ(collation_encoding(*nv.as_sized()->ctx.collation), TextEncoding::Windows1252);

  auto xml = decode_ok(hex("F1 00"), 2);
  ASSERT_TRUE(xml.as_xml());
  EXPECT_FALSE(xml.as_xml()->schema);
  EXPECT_EQ(xml.as_xml()->size, 0xFFFFFFFFFFFFFFFEull);
  // The flag 01 announces a schema. Database and owner have one-byte character counts and the
  // collection name a two-byte one: 2 + 3 + 3 + 6 = 14 bytes.
  auto xs = decode_ok(cat({hex("F1 01 01 64 00 01 6F 00 02 00 63 00 63 00")}), 14);
  ASSERT_TRUE(xs.as_xml()->schema);
  EXPECT_EQ(*xs.as_xml()->schema, (XmlSchema{"d", "o", "cc"}));

  // A date has no length byte on the wire, so the 3 is supplied by the decoder.
  EXPECT_EQ(decode_ok(hex("28"), 1), TypeInfo::sized(VarLenType::Daten, 3));
  EXPECT_EQ(decode_ok(hex("38"), 1), TypeInfo::fixed(FixedLenType::Int4));
  EXPECT_EQ(decode_ok(hex("2A 07"), 2), TypeInfo::sized(VarLenType::Datetime2, 7));
  EXPECT_EQ(decode_ok(hex("22 10 00 00 00"), 5), TypeInfo::sized(VarLenType::Image, 16));
  EXPECT_EQ(decode_ok(hex("A7 40 1F 09 04 D0 00 34"), 8),
            TypeInfo::sized(VarLenType::BigVarChar, 8000, Collation{0x00D00409, 52}));
}

TEST(TypeInfo, RejectsAndSuspends) {
  // The first group can never become valid, however many bytes follow, and carries an error text.
  // The incomplete ones are cut short and have to ask for more input, since a stream retries them
  // once more bytes arrive.
  struct Case {
    const char* bytes;
    bool incomplete;
    const char* text;
  } cases[] = {
      {"25", false, "invalid or unsupported column type: 37"},
      {"62 08 00 00 00", false, "unsupported column type: SSVariant"},
      {"F0 01", false, "unsupported column type: Udt"},
      {"", true, ""},
      {"E7 FF FF 09 04", true, ""},
      {"6A 11 26", true, ""},
      {"F1 01 01 64", true, ""},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    Reader r(b);
    auto t = decode_type_info(r);
    ASSERT_FALSE(t) << c.bytes;
    if (c.incomplete) {
      EXPECT_TRUE(is_incomplete(t.error())) << c.bytes;
    } else {
      ASSERT_FALSE(is_incomplete(t.error())) << c.bytes;
      EXPECT_EQ(std::get<TdsError>(t.error()).text(), c.text);
    }
  }
}

TEST(TypeInfo, ColumnTypeMapping) {
  EXPECT_EQ(column_type_of(TypeInfo::sized(VarLenType::Floatn, 4)), ColumnType::Float4);
  EXPECT_EQ(column_type_of(TypeInfo::sized(VarLenType::Floatn, 8)), ColumnType::Float8);
  EXPECT_EQ(column_type_of(TypeInfo::sized(VarLenType::Floatn, 2)), ColumnType::Floatn);
  // The nullable money type maps to Money even at length 4, while the fixed Money4 keeps its own
  // type, so the length must be consulted to tell the two widths apart.
  EXPECT_EQ(column_type_of(TypeInfo::sized(VarLenType::Money, 4)), ColumnType::Money);
  EXPECT_EQ(column_type_of(TypeInfo::sized(VarLenType::Bitn, 1)), ColumnType::Bitn);
  EXPECT_EQ(column_type_of(TypeInfo::fixed(FixedLenType::Money4)), ColumnType::Money4);
  EXPECT_EQ(column_type_of(TypeInfo::precision(VarLenType::Numericn, 9, 10, 2)), ColumnType::Numericn);
  EXPECT_EQ(column_type_of(TypeInfo::xml()), ColumnType::Xml);
  EXPECT_EQ(column_type_name(ColumnType::SSVariant), "SSVariant");
  EXPECT_EQ(column_type_name(ColumnType::DatetimeOffsetn), "DatetimeOffsetn");
}

TEST(TypeInfo, DebugTexts) {
  EXPECT_EQ(debug_text(TypeInfo::fixed(FixedLenType::Int4)), "FixedLen(Int4)");
  EXPECT_EQ(debug_text(TypeInfo::sized(VarLenType::NVarchar, 100, Collation{1033, 52})),
            "VarLenSized(VarLenContext { type: NVarchar, len: 100, collation: Some(Collation { info: 1033, sort_id: 52 }) })");
  EXPECT_EQ(debug_text(TypeInfo::precision(VarLenType::Decimaln, 17, 38, 10)),
            "VarLenSizedPrecision { ty: Decimaln, size: 17, precision: 38, scale: 10 }");
  // The size is 0xFFFFFFFFFFFFFFFE printed in decimal.
  EXPECT_EQ(debug_text(TypeInfo::xml()), "Xml { schema: None, size: 18446744073709551614 }");
}

TEST(Collation, Encodings) {
  // With sort id 0 the locale selects the encoding; otherwise the sort id wins. Locale 0x0409
  // alone gives Windows1252, but with sort id 80 it gives Windows1250. The bits above the locale
  // do not matter here: 0x00D00409 and 0x00F00409 agree.
  struct Case {
    Collation c;
    std::optional<TextEncoding> e;
  } cases[] = {
      {{0x00D00411, 0}, TextEncoding::ShiftJis},
      {{0x00F00409, 0}, TextEncoding::Windows1252},
      {{0x00D00409, 0}, TextEncoding::Windows1252},
      {{0x00000439, 0}, TextEncoding::Utf16Le},
      {{0x00000804, 0}, TextEncoding::Gb18030},
      {{0x00000412, 0}, TextEncoding::EucKr},
      {{0x00000C04, 0}, TextEncoding::Big5},
      {{0x0000041E, 0}, TextEncoding::Windows874},
      {{0x0000042A, 0}, TextEncoding::Windows1258},
      {{0x00000409, 80}, TextEncoding::Windows1250},
      {{0x00000409, 124}, TextEncoding::Windows1253},
      {{0x00000409, 203}, TextEncoding::Gb18030},
      {{0x00000409, 99}, std::nullopt},
      {{0x0000007F, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = collation_encoding(c.c);
    if (c.e) {
      ASSERT_TRUE(e) << c.c.info;
      EXPECT_EQ(*e, *c.e) << c.c.info;
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind(), TdsError::Kind::Encoding);
    }
  }
  EXPECT_EQ(collation_encoding({0x0000007F, 0}).error().text(), "encoding: unspported encoding (LCID: 0x7f, sort ID: 0)");
  // An unknown sort id is an error even though locale 0x0409 is known by itself; there is no
  // falling back.
  EXPECT_EQ(collation_encoding({0x00000409, 99}).error().text(), "encoding: unspported encoding (LCID: 0x409, sort ID: 99)");
}

TEST(Encoding, StrictCodePages) {
  // Expected texts written as UTF-8 by hand.
  EXPECT_EQ(decode_text(TextEncoding::Windows1252, hex("E9")), "\xC3\xA9");            // é
  EXPECT_EQ(decode_text(TextEncoding::Windows1252, hex("80")), "\xE2\x82\xAC");        // €
  EXPECT_EQ(decode_text(TextEncoding::Windows1251, hex("C0")), "\xD0\x90");            // А
  EXPECT_EQ(decode_text(TextEncoding::ShiftJis, hex("82 A0")), "\xE3\x81\x82");        // あ
  EXPECT_EQ(decode_text(TextEncoding::Gb18030, hex("C4 E3")), "\xE4\xBD\xA0");         // 你
  EXPECT_EQ(decode_text(TextEncoding::Big5, hex("A4 A4")), "\xE4\xB8\xAD");            // 中
  EXPECT_EQ(decode_text(TextEncoding::EucKr, hex("B0 A1")), "\xEA\xB0\x80");           // 가
  EXPECT_EQ(decode_text(TextEncoding::Windows874, hex("A1")), "\xE0\xB8\x81");         // ก
  // Bytes 0x80..0x9F that a Windows code page leaves unassigned are the C1 controls of the same
  // number (WHATWG indexes, as SQL Server converts them); other unassigned bytes stay invalid.
  EXPECT_EQ(decode_text(TextEncoding::Windows1252, hex("61 81 62 9D")), "a\xC2\x81" "b\xC2\x9D");
  EXPECT_EQ(decode_text(TextEncoding::Windows1250, hex("98")), "\xC2\x98");
  // AA lies outside 80 to 9F and has no character in this code page, so the whole text fails,
  // including the valid 41 before it.
  auto bad = decode_text(TextEncoding::Windows1253, hex("41 AA"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Encoding error: invalid sequence");
  // A lead byte at the end of the input is an error, not a dropped or replaced character.
  EXPECT_FALSE(decode_text(TextEncoding::ShiftJis, hex("82")));  // truncated double-byte
  EXPECT_FALSE(decode_text(TextEncoding::Utf16Le, hex("00 D8")));  // lone surrogate

  Bytes out;
  ASSERT_TRUE(encode_text(TextEncoding::Windows1252, "\xC3\xA9", out));
  EXPECT_EQ(out, hex("E9"));
  auto unrep = encode_text(TextEncoding::Windows1252, "\xE4\xB8\xAD", out);
  ASSERT_FALSE(unrep);
  EXPECT_EQ(unrep.error().text(), "unrepresentable character");
  // The failed call left the earlier E9 in place, and since encoding appends, the buffer has to be
  // emptied first.
  out.clear();
  // The reverse of the control mapping above: U+0081 and U+008F go back to the bytes 81 and 8F.
  ASSERT_TRUE(encode_text(TextEncoding::Windows1252, "a\xC2\x81\xC3\xA9\xC2\x8F", out));
  EXPECT_EQ(out, hex("61 81 E9 8F"));
  // U+0080 has no byte in windows-1252 (0x80 is the euro sign) and nothing is appended.
  out.clear();
  // The "a" could be encoded, but encoding is all or nothing, so it must not stay in the buffer
  // either.
  EXPECT_FALSE(encode_text(TextEncoding::Windows1252, "a\xC2\x80", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorvel::tds
