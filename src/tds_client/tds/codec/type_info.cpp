/*
 * Decodes the type description of a column and answers questions about it. decode_type_info reads
 * the type code, classifies it as fixed or variable length and builds the matching TypeInfo form.
 * column_type_of then reduces that form to the public ColumnType, while collation_encoding works
 * out the text encoding from a collation, by sort ID or by a table searched by LCID. The name and
 * debug_text functions render the same values as text. The LCID table is built at compile time, so
 * nothing here changes at run time.
 */
#include "tds_client/tds/codec/type_info.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <format>

namespace quorvel::tds {

// Lists the accepted codes by hand because a cast alone would accept any byte. A new enumerator
// must be added here too, or its code is turned away during decoding.
std::optional<FixedLenType> fixed_len_type_from(std::uint8_t c) {
  switch (c) {
    case 0x1F: case 0x30: case 0x32: case 0x34: case 0x38: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E:
    case 0x7A: case 0x7F:
      return static_cast<FixedLenType>(c);
    default: return std::nullopt;
  }
}

// Shares no code with the fixed-length list, so the order in which the two are tried does not
// affect the result. Being accepted here does not mean decodable: SSVariant and Udt pass, and
// decode_type_info then rejects them by name.
std::optional<VarLenType> var_len_type_from(std::uint8_t c) {
  switch (c) {
    case 0x22: case 0x23: case 0x24: case 0x26: case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x62: case 0x63:
    case 0x68: case 0x6A: case 0x6C: case 0x6D: case 0x6E: case 0x6F: case 0xA5: case 0xA7: case 0xAD: case 0xAF:
    case 0xE7: case 0xEF: case 0xF0: case 0xF1:
      return static_cast<VarLenType>(c);
    default: return std::nullopt;
  }
}

// Names follow the enumerators, and "?" is reached only by a value that is not one of them.
std::string_view type_name(FixedLenType t) {
  switch (t) {
    case FixedLenType::Null: return "Null";
    case FixedLenType::Int1: return "Int1";
    case FixedLenType::Bit: return "Bit";
    case FixedLenType::Int2: return "Int2";
    case FixedLenType::Int4: return "Int4";
    case FixedLenType::Datetime4: return "Datetime4";
    case FixedLenType::Float4: return "Float4";
    case FixedLenType::Money: return "Money";
    case FixedLenType::Datetime: return "Datetime";
    case FixedLenType::Float8: return "Float8";
    case FixedLenType::Money4: return "Money4";
    case FixedLenType::Int8: return "Int8";
  }
  return "?";
}

std::string_view type_name(VarLenType t) {
  switch (t) {
    case VarLenType::Image: return "Image";
    case VarLenType::Text: return "Text";
    case VarLenType::Guid: return "Guid";
    case VarLenType::Intn: return "Intn";
    case VarLenType::Daten: return "Daten";
    case VarLenType::Timen: return "Timen";
    case VarLenType::Datetime2: return "Datetime2";
    case VarLenType::DatetimeOffsetn: return "DatetimeOffsetn";
    case VarLenType::SSVariant: return "SSVariant";
    case VarLenType::NText: return "NText";
    case VarLenType::Bitn: return "Bitn";
    case VarLenType::Decimaln: return "Decimaln";
    case VarLenType::Numericn: return "Numericn";
    case VarLenType::Floatn: return "Floatn";
    case VarLenType::Money: return "Money";
    case VarLenType::Datetimen: return "Datetimen";
    case VarLenType::BigVarBin: return "BigVarBin";
    case VarLenType::BigVarChar: return "BigVarChar";
    case VarLenType::BigBinary: return "BigBinary";
    case VarLenType::BigChar: return "BigChar";
    case VarLenType::NVarchar: return "NVarchar";
    case VarLenType::NChar: return "NChar";
    case VarLenType::Udt: return "Udt";
    case VarLenType::Xml: return "Xml";
  }
  return "?";
}

std::string debug_text(const Collation& c) { return std::format("Collation {{ info: {}, sort_id: {} }}", c.info, c.sort_id); }

// Tests the variant alternatives one by one and prints each in its own form. Doubled braces are
// std::format escapes for single ones, so a sized Intn of length 4 prints as
// VarLenSized(VarLenContext { type: Intn, len: 4, collation: None }).
std::string debug_text(const TypeInfo& t) {
  if (auto f = t.as_fixed()) return std::format("FixedLen({})", type_name(f->type));
  if (auto s = t.as_sized()) {
    return std::format("VarLenSized(VarLenContext {{ type: {}, len: {}, collation: {} }})", type_name(s->ctx.type), s->ctx.len,
                       s->ctx.collation ? "Some(" + debug_text(*s->ctx.collation) + ")" : std::string("None"));
  }
  if (auto p = t.as_precision()) {
    return std::format("VarLenSizedPrecision {{ ty: {}, size: {}, precision: {}, scale: {} }}", type_name(p->ty), p->size,
                       p->precision, p->scale);
  }
  // The dereference relies on the three tests above: with those alternatives ruled out, Xml is the
  // one left. A fifth alternative would need its own branch before this line.
  const auto& x = *t.as_xml();
  std::string schema = "None";
  if (x.schema) {
    schema = std::format("Some(XmlSchema {{ db_name: {}, owner: {}, collection: {} }})", debug_quote(x.schema->db_name),
                         debug_quote(x.schema->owner), debug_quote(x.schema->collection));
  }
  return std::format("Xml {{ schema: {}, size: {} }}", schema, x.size);
}

std::string_view column_type_name(ColumnType t) {
  // Indexed by the enumerator's value, so the order must match ColumnType exactly: Bit is 1 and
  // finds "Bit" in second place. An enumerator added in the middle of one list but not the other
  // shifts all later names, and a value past the end reads outside the array.
  static constexpr std::string_view names[] = {
      "Null", "Bit", "Int1", "Int2", "Int4", "Int8", "Datetime4", "Float4", "Float8", "Money", "Datetime", "Money4",
      "Guid", "Intn", "Bitn", "Decimaln", "Numericn", "Floatn", "Datetimen", "Daten", "Timen", "Datetime2",
      "DatetimeOffsetn", "BigVarBin", "BigVarChar", "BigBinary", "BigChar", "NVarchar", "NChar", "Xml", "Udt", "Text",
      "Image", "NText", "SSVariant"};
  return names[static_cast<std::size_t>(t)];
}

namespace {
// Maps by type alone and ignores length; column_type_of deals with the length-dependent types
// before it calls this. Null is the answer for a value that is no enumerator.
ColumnType column_type_of_var(VarLenType t) {
  switch (t) {
    case VarLenType::Image: return ColumnType::Image;
    case VarLenType::Text: return ColumnType::Text;
    case VarLenType::Guid: return ColumnType::Guid;
    case VarLenType::Intn: return ColumnType::Intn;
    case VarLenType::Daten: return ColumnType::Daten;
    case VarLenType::Timen: return ColumnType::Timen;
    case VarLenType::Datetime2: return ColumnType::Datetime2;
    case VarLenType::DatetimeOffsetn: return ColumnType::DatetimeOffsetn;
    case VarLenType::SSVariant: return ColumnType::SSVariant;
    case VarLenType::NText: return ColumnType::NText;
    case VarLenType::Bitn: return ColumnType::Bitn;
    case VarLenType::Decimaln: return ColumnType::Decimaln;
    case VarLenType::Numericn: return ColumnType::Numericn;
    case VarLenType::Floatn: return ColumnType::Floatn;
    case VarLenType::Money: return ColumnType::Money;
    case VarLenType::Datetimen: return ColumnType::Datetimen;
    case VarLenType::BigVarBin: return ColumnType::BigVarBin;
    case VarLenType::BigVarChar: return ColumnType::BigVarChar;
    case VarLenType::BigBinary: return ColumnType::BigBinary;
    case VarLenType::BigChar: return ColumnType::BigChar;
    case VarLenType::NVarchar: return ColumnType::NVarchar;
    case VarLenType::NChar: return ColumnType::NChar;
    case VarLenType::Udt: return ColumnType::Udt;
    case VarLenType::Xml: return ColumnType::Xml;
  }
  return ColumnType::Null;
}
}  // namespace

// Gives fixed and variable-length integers and floats the same public type where the width is
// known, so a caller sees Int4 both for a fixed Int4 and for an Intn of length 4. Variable types
// other than Intn and Floatn map by type alone: a Money of length 4 becomes Money, not Money4.
ColumnType column_type_of(const TypeInfo& t) {
  if (auto f = t.as_fixed()) {
    switch (f->type) {
      case FixedLenType::Null: return ColumnType::Null;
      case FixedLenType::Int1: return ColumnType::Int1;
      case FixedLenType::Bit: return ColumnType::Bit;
      case FixedLenType::Int2: return ColumnType::Int2;
      case FixedLenType::Int4: return ColumnType::Int4;
      case FixedLenType::Datetime4: return ColumnType::Datetime4;
      case FixedLenType::Float4: return ColumnType::Float4;
      case FixedLenType::Money: return ColumnType::Money;
      case FixedLenType::Datetime: return ColumnType::Datetime;
      case FixedLenType::Float8: return ColumnType::Float8;
      case FixedLenType::Money4: return ColumnType::Money4;
      case FixedLenType::Int8: return ColumnType::Int8;
    }
  }
  if (auto s = t.as_sized()) {
    // The length is the integer's width in bytes. Another width, such as 3, is not an error here
    // and stays Intn.
    if (s->ctx.type == VarLenType::Intn) {
      switch (s->ctx.len) {
        case 1: return ColumnType::Int1;
        case 2: return ColumnType::Int2;
        case 4: return ColumnType::Int4;
        case 8: return ColumnType::Int8;
        default: return ColumnType::Intn;
      }
    }
    // Lengths 4 and 8 become Float4 and Float8; other lengths stay Floatn.
    if (s->ctx.type == VarLenType::Floatn) {
      if (s->ctx.len == 4) return ColumnType::Float4;
      if (s->ctx.len == 8) return ColumnType::Float8;
      return ColumnType::Floatn;
    }
    return column_type_of_var(s->ctx.type);
  }
  // Decimaln and Numericn arrive in this form from the decoder, and their precision and scale have
  // no influence on the public type.
  if (auto p = t.as_precision()) return column_type_of_var(p->ty);
  return ColumnType::Xml;
}

std::string_view encoding_name(TextEncoding e) {
  switch (e) {
    case TextEncoding::Windows1250: return "windows-1250";
    case TextEncoding::Windows1251: return "windows-1251";
    case TextEncoding::Windows1252: return "windows-1252";
    case TextEncoding::Windows1253: return "windows-1253";
    case TextEncoding::Windows1254: return "windows-1254";
    case TextEncoding::Windows1255: return "windows-1255";
    case TextEncoding::Windows1256: return "windows-1256";
    case TextEncoding::Windows1257: return "windows-1257";
    case TextEncoding::Windows1258: return "windows-1258";
    case TextEncoding::Windows874: return "windows-874";
    case TextEncoding::ShiftJis: return "Shift_JIS";
    case TextEncoding::Gb18030: return "gb18030";
    case TextEncoding::EucKr: return "EUC-KR";
    case TextEncoding::Big5: return "Big5";
    case TextEncoding::Utf16Le: return "UTF-16LE";
  }
  return "?";
}

namespace {

// Maps a nonzero sort ID to its encoding. The groups do not overlap, so the order of the tests is
// free. ID 52 lies in 50 to 54 and gives Windows1252, while 55 is in no group and gives nullopt,
// which the caller turns into an error.
std::optional<TextEncoding> from_sort_id(std::uint8_t s) {
  using E = TextEncoding;
  // Both bounds are inclusive.
  const auto in = [s](int lo, int hi) { return s >= lo && s <= hi; };
  if (in(50, 54) || in(71, 75) || in(183, 186) || in(210, 217)) return E::Windows1252;
  if (in(80, 98)) return E::Windows1250;
  if (in(104, 108)) return E::Windows1251;
  if (in(112, 114) || in(120, 122) || s == 124) return E::Windows1253;
  if (in(128, 130)) return E::Windows1254;
  if (in(136, 138)) return E::Windows1255;
  if (in(144, 146)) return E::Windows1256;
  if (in(152, 160)) return E::Windows1257;
  if (in(204, 206)) return E::Windows874;
  if (s == 192 || s == 193 || s == 200) return E::ShiftJis;
  if (s == 198 || s == 199 || s == 203) return E::Gb18030;
  if (s == 194 || s == 195) return E::EucKr;
  if (s == 196 || s == 197 || s == 201 || s == 202) return E::Big5;
  return std::nullopt;
}

struct LcidEntry {
  std::uint16_t lcid;
  TextEncoding enc;
};

// Sorted by LCID for binary search.
constexpr auto make_lcid_table() {
  using E = TextEncoding;
  // The size must equal the number of LCIDs added below. One too many writes past the end, which
  // stops compile-time evaluation and so the build; one too few is caught by the static_assert on
  // the count.
  std::array<LcidEntry, 207> t{};
  std::size_t n = 0;
  // Groups the input by encoding for easy reading; the sort below then puts it into the order the
  // lookup needs. List each LCID once, because with two entries the sort does not promise which
  // comes first.
  const auto add = [&](E e, std::initializer_list<std::uint16_t> ids) {
    for (auto id : ids) t[n++] = {id, e};
  };
  add(E::Windows1252, {0x0403, 0x0406, 0x0407, 0x0409, 0x040A, 0x040B, 0x040C, 0x040F, 0x0410, 0x0413, 0x0414, 0x0416,
                       0x0417, 0x041D, 0x0421, 0x042B, 0x042D, 0x042E, 0x0432, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438,
                       0x043B, 0x043E, 0x0441, 0x0452, 0x0456, 0x045D, 0x045E, 0x0462, 0x0464, 0x0468, 0x046A, 0x046B,
                       0x046C, 0x046E, 0x046F, 0x0470, 0x0478, 0x047A, 0x047C, 0x047E, 0x0482, 0x0483, 0x0484, 0x0486,
                       0x0487, 0x0488, 0x0807, 0x0809, 0x080A, 0x080C, 0x0810, 0x0813, 0x0814, 0x0816, 0x081D, 0x082E,
                       0x083B, 0x083C, 0x083E, 0x085D, 0x085F, 0x086B, 0x0C07, 0x0C09, 0x0C0A, 0x0C0C, 0x0C3B, 0x0C6B,
                       0x1007, 0x1009, 0x100A, 0x100C, 0x103B, 0x1407, 0x1409, 0x140A, 0x140C, 0x143B, 0x1809, 0x180A,
                       0x180C, 0x183B, 0x1C09, 0x1C0A, 0x1C3B, 0x2009, 0x200A, 0x203B, 0x2409, 0x240A, 0x243B, 0x2809,
                       0x280A, 0x2C09, 0x2C0A, 0x3009, 0x300A, 0x3409, 0x340A, 0x380A, 0x3C0A, 0x4009, 0x400A, 0x4409,
                       0x440A, 0x4809, 0x480A, 0x4C0A, 0x500A, 0x540A});
  add(E::Windows1250, {0x0405, 0x040E, 0x0415, 0x0418, 0x041A, 0x041B, 0x041C, 0x0424, 0x0442, 0x081A, 0x101A, 0x141A, 0x181A});
  add(E::Windows1251, {0x0402, 0x0419, 0x0422, 0x0423, 0x0428, 0x042F, 0x043F, 0x0440, 0x0444, 0x0450, 0x046D, 0x0485,
                       0x082C, 0x0843, 0x0850, 0x0C1A, 0x1C1A, 0x201A});
  add(E::Windows1253, {0x0408});
  add(E::Windows1254, {0x041F, 0x042C, 0x0443});
  add(E::Windows1255, {0x040D});
  add(E::Windows1256, {0x0401, 0x0420, 0x0429, 0x0480, 0x048C, 0x0801, 0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001,
                       0x2401, 0x2801, 0x2C01, 0x3001, 0x3401, 0x3801, 0x3C01, 0x4001});
  add(E::Windows1257, {0x0425, 0x0426, 0x0427, 0x0827});
  add(E::Windows1258, {0x042A});
  add(E::Windows874, {0x041E});
  add(E::ShiftJis, {0x0411});
  add(E::Gb18030, {0x0804, 0x1004});
  add(E::EucKr, {0x0412});
  add(E::Big5, {0x0404, 0x0C04, 0x1404});
  add(E::Utf16Le, {0x0439, 0x043A, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E,
                   0x044F, 0x0451, 0x0453, 0x0454, 0x0457, 0x045A, 0x045B, 0x0461, 0x0463, 0x0465, 0x0481, 0x0845});
  // Required by std::lower_bound in collation_encoding. Without it, lookups would miss entries,
  // since the groups above are not in LCID order: 0x0405 is added long after 0x540A.
  std::sort(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), [](auto a, auto b) { return a.lcid < b.lcid; });
  return std::pair{t, n};
}

// constexpr moves the filling and sorting to compile time, so the lookup works on a finished
// table.
constexpr auto kLcidTable = make_lcid_table();
// With the count equal to the array size, no default entry with LCID 0 is left at the end of the
// table.
static_assert(kLcidTable.second == 207, "LCID table size");

}  // namespace

// A nonzero sort ID decides alone; the LCID is used only when the sort ID is 0. With LCID 0x0411,
// sort ID 0 gives ShiftJis, but sort ID 52 gives Windows1252. An unknown sort ID is an error even
// if the LCID is in the table, since there is no fallback from one to the other.
std::expected<TextEncoding, TdsError> collation_encoding(const Collation& c) {
  std::optional<TextEncoding> e;
  if (c.sort_id != 0) {
    e = from_sort_id(c.sort_id);
  } else {
    const auto& [table, n] = kLcidTable;
    const auto end = table.begin() + static_cast<std::ptrdiff_t>(n);
    // lower_bound finds the first entry that is not less than the wanted LCID, which need not be
    // equal to it. For 0x0400 it stops at 0x0401, so the next line must compare before it takes
    // the encoding.
    auto it = std::lower_bound(table.begin(), end, c.lcid(), [](const LcidEntry& a, std::uint16_t id) { return a.lcid < id; });
    if (it != end && it->lcid == c.lcid()) e = it->enc;
  }
  if (!e) {
    // Reports both inputs, the LCID in hex and the sort ID in decimal, whichever of them was used.
    return std::unexpected(
        TdsError::encoding(std::format("encoding: unspported encoding (LCID: {:#x}, sort ID: {})", c.lcid(), c.sort_id)));
  }
  return *e;
}

// Reads the parts in wire order: type code, length, collation, then precision and scale, each only
// for the types that have it. The bytes E7 64 00 09 04 D0 00 34 give NVarchar, length 100, info
// 0x00D00409 and sort ID 52. Reads are not checked one by one; the reader is tested before a
// result is built, so a record cut short ends as incomplete rather than as a wrong type.
Decoded<TypeInfo> decode_type_info(Reader& r) {
  const std::uint8_t code = r.u8();
  if (!r) return r.incomplete();
  // A fixed type is complete with its code; no further bytes are read for it.
  if (auto f = fixed_len_type_from(code)) return TypeInfo::fixed(*f);
  auto vt = var_len_type_from(code);
  // The code is printed in decimal, so 0x21 appears as 33.
  if (!vt) return r.fail(TdsError::protocol(std::format("invalid or unsupported column type: {}", code)));
  const VarLenType t = *vt;
  if (t == VarLenType::Xml) {
    const std::uint8_t has_schema = r.u8();
    std::shared_ptr<const XmlSchema> schema;
    // The three names follow only when the flag is exactly 1; other values leave the schema null.
    // The first two use the reader's b_varchar and the collection uses us_varchar, so the calls
    // cannot be swapped.
    if (has_schema == 1) {
      QV_TDS_TRY(db, r.b_varchar());
      QV_TDS_TRY(owner, r.b_varchar());
      QV_TDS_TRY(coll, r.us_varchar());
      schema = std::make_shared<const XmlSchema>(XmlSchema{std::move(db), std::move(owner), std::move(coll)});
    }
    // Also covers a flag byte that could not be read, which would otherwise pass for XML without a
    // schema.
    if (!r) return r.incomplete();
    return TypeInfo::xml(std::move(schema));
  }
  std::uint64_t len = 0;
  // The width of the length field depends on the type: four bytes, one byte or two bytes,
  // little-endian. Choosing the wrong width would shift the reading of everything after it.
  switch (t) {
    case VarLenType::Image: case VarLenType::Text: case VarLenType::NText: len = r.u32_le(); break;
    case VarLenType::Guid: case VarLenType::Intn: case VarLenType::Bitn: case VarLenType::Decimaln:
    case VarLenType::Numericn: case VarLenType::Floatn: case VarLenType::Money: case VarLenType::Datetimen:
    case VarLenType::Timen: case VarLenType::Datetime2: case VarLenType::DatetimeOffsetn:
      // For Timen, Datetime2 and DatetimeOffsetn this byte is the scale, not a size: 2A 07 is a
      // Datetime2 of scale 7.
      len = r.u8();
      break;
    case VarLenType::BigVarBin: case VarLenType::BigVarChar: case VarLenType::BigBinary: case VarLenType::BigChar:
    case VarLenType::NVarchar: case VarLenType::NChar:
      len = r.u16_le();
      break;
    // No length is sent for this type, so 3 is filled in without reading a byte.
    case VarLenType::Daten: len = 3; break;
    // Rejected before their remaining bytes are read, so decoding cannot carry on with a next
    // column from here.
    case VarLenType::SSVariant: case VarLenType::Udt:
      return r.fail(TdsError::protocol(std::format("unsupported column type: {}", type_name(t))));
    // Already returned above; listed so that the switch names each enumerator.
    case VarLenType::Xml: break;
  }
  std::optional<Collation> collation;
  // Character types carry five more bytes, a 32-bit info and an 8-bit sort ID. Image and the
  // binary types do not, and keep an empty collation.
  switch (t) {
    case VarLenType::Text: case VarLenType::NText: case VarLenType::BigVarChar: case VarLenType::BigChar:
    case VarLenType::NVarchar: case VarLenType::NChar: {
      Collation c;
      c.info = r.u32_le();
      c.sort_id = r.u8();
      collation = c;
      break;
    }
    default: break;
  }
  // These two add a precision and a scale byte after the size: 6A 09 12 02 gives Decimaln with
  // size 9, precision 18 and scale 2.
  if (t == VarLenType::Decimaln || t == VarLenType::Numericn) {
    const std::uint8_t precision = r.u8();
    const std::uint8_t scale = r.u8();
    if (!r) return r.incomplete();
    return TypeInfo::precision(t, len, precision, scale);
  }
  if (!r) return r.incomplete();
  return TypeInfo::sized(t, len, collation);
}

}  // namespace quorvel::tds
