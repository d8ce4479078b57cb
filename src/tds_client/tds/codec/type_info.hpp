/*
 * Describes column types at two levels. TypeInfo keeps what the wire said, in one of four forms,
 * and is produced by decode_type_info or by its static factories. ColumnType is the flat kind
 * derived from it with column_type_of. A Collation travels inside the sized form and leads to a
 * TextEncoding through collation_encoding, which can fail.
 */
#pragma once
// Type information of a column (TYPE_INFO), the public column kind, and collations.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tds_client/tds/codec/bytes.hpp"
#include "tds_client/tds/error.hpp"
#include "tds_client/tds/xml.hpp"

namespace quorvel::tds {

// Values are the wire codes, so they must not be renumbered; a new one also needs an entry in
// fixed_len_type_from.
enum class FixedLenType : std::uint8_t {
  Null = 0x1F,
  Int1 = 0x30,
  Bit = 0x32,
  Int2 = 0x34,
  Int4 = 0x38,
  Datetime4 = 0x3A,
  Float4 = 0x3B,
  Money = 0x3C,
  Datetime = 0x3D,
  Float8 = 0x3E,
  Money4 = 0x7A,
  Int8 = 0x7F,
};

// Wire codes as well. Money exists in both enums with different values, 0x3C fixed and 0x6E here,
// and both become ColumnType::Money.
enum class VarLenType : std::uint8_t {
  Image = 0x22,
  Text = 0x23,
  Guid = 0x24,
  Intn = 0x26,
  Daten = 0x28,
  Timen = 0x29,
  Datetime2 = 0x2A,
  DatetimeOffsetn = 0x2B,
  SSVariant = 0x62,
  NText = 0x63,
  Bitn = 0x68,
  Decimaln = 0x6A,
  Numericn = 0x6C,
  Floatn = 0x6D,
  Money = 0x6E,
  Datetimen = 0x6F,
  BigVarBin = 0xA5,
  BigVarChar = 0xA7,
  BigBinary = 0xAD,
  BigChar = 0xAF,
  NVarchar = 0xE7,
  NChar = 0xEF,
  Udt = 0xF0,
  Xml = 0xF1,
};

std::optional<FixedLenType> fixed_len_type_from(std::uint8_t code);
std::optional<VarLenType> var_len_type_from(std::uint8_t code);
std::string_view type_name(FixedLenType t);
std::string_view type_name(VarLenType t);

// Equality compares all of info, so two collations with the same LCID but different upper bits are
// not equal.
struct Collation {
  std::uint32_t info = 0;  // low 16 bits: LCID
  std::uint8_t sort_id = 0;
  // The mask keeps the low half: info 0x00D00409 gives 0x0409.
  std::uint16_t lcid() const { return static_cast<std::uint16_t>(info & 0xFFFF); }
  bool operator==(const Collation&) const = default;
};

// The meaning of len depends on type, so check the type before using it as a byte count.
struct VarLenContext {
  VarLenType type;
  std::uint64_t len = 0;  // bytes; 0xFFFF for (max); the scale for Timen/Datetime2/DatetimeOffsetn
  std::optional<Collation> collation;
  bool operator==(const VarLenContext&) const = default;
};

struct TypeInfo {
  struct FixedLen {
    FixedLenType type;
    bool operator==(const FixedLen&) const = default;
  };
  struct VarLenSized {
    VarLenContext ctx;
    bool operator==(const VarLenSized&) const = default;
  };
  // Used by the decoder for Decimaln and Numericn, which need more than a length.
  struct VarLenSizedPrecision {
    VarLenType ty;
    std::uint64_t size = 0;
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;
    bool operator==(const VarLenSizedPrecision&) const = default;
  };
  // Held through a pointer to const, so copies of a TypeInfo share one schema; null means that
  // none was given.
  struct Xml {
    std::shared_ptr<const XmlSchema> schema;
    std::uint64_t size = 0xFFFFFFFFFFFFFFFEull;
    // Written by hand because a defaulted comparison would compare the pointers. Two separately
    // decoded but identical schemas must be equal, while null equals only null.
    bool operator==(const Xml& o) const {
      return size == o.size && (schema == o.schema || (schema && o.schema && *schema == *o.schema));
    }
  };
  std::variant<FixedLen, VarLenSized, VarLenSizedPrecision, Xml> v;

  static TypeInfo fixed(FixedLenType t) { return {FixedLen{t}}; }
  static TypeInfo sized(VarLenType t, std::uint64_t len, std::optional<Collation> c = std::nullopt) {
    return {VarLenSized{VarLenContext{t, len, c}}};
  }
  static TypeInfo precision(VarLenType t, std::uint64_t size, std::uint8_t p, std::uint8_t s) {
    return {VarLenSizedPrecision{t, size, p, s}};
  }
  // Repeats the default of size, so the two constants have to be changed together.
  static TypeInfo xml(std::shared_ptr<const XmlSchema> schema = nullptr) { return {Xml{std::move(schema), 0xFFFFFFFFFFFFFFFEull}}; }

  // The as_ accessors return null when another form is held, and their pointers last only as long
  // as this object keeps its value.
  const FixedLen* as_fixed() const { return std::get_if<FixedLen>(&v); }
  const VarLenSized* as_sized() const { return std::get_if<VarLenSized>(&v); }
  const VarLenSizedPrecision* as_precision() const { return std::get_if<VarLenSizedPrecision>(&v); }
  const Xml* as_xml() const { return std::get_if<Xml>(&v); }
  bool operator==(const TypeInfo&) const = default;
};

std::string debug_text(const Collation& c);
std::string debug_text(const TypeInfo& t);

// The order is tied to the name table in column_type_name, so add names and enumerators at the
// same position.
enum class ColumnType : std::uint8_t {
  Null, Bit, Int1, Int2, Int4, Int8, Datetime4, Float4, Float8, Money, Datetime, Money4, Guid, Intn, Bitn,
  Decimaln, Numericn, Floatn, Datetimen, Daten, Timen, Datetime2, DatetimeOffsetn, BigVarBin, BigVarChar,
  BigBinary, BigChar, NVarchar, NChar, Xml, Udt, Text, Image, NText, SSVariant,
};
std::string_view column_type_name(ColumnType t);
ColumnType column_type_of(const TypeInfo& t);

// Text encodings of single- and multi-byte character data.
enum class TextEncoding : std::uint8_t {
  Windows1250, Windows1251, Windows1252, Windows1253, Windows1254, Windows1255, Windows1256, Windows1257,
  Windows1258, Windows874, ShiftJis, Gb18030, EucKr, Big5, Utf16Le,
};
std::string_view encoding_name(TextEncoding e);  // WHATWG names, "windows-1252", "Shift_JIS", ...
// Returns an error, not a default encoding, for a collation it does not know.
std::expected<TextEncoding, TdsError> collation_encoding(const Collation& c);

// Reads one TYPE_INFO record.
Decoded<TypeInfo> decode_type_info(Reader& r);

}  // namespace quorvel::tds
