/*
 * Turns a column's type description into a NULL of the matching kind, or into the T-SQL text that
 * declares the column. Both lookups try the fixed, sized and precision shapes of the type in turn
 * and treat whatever is left as XML. They do not cover the same types, so a column may have a NULL
 * value and still no type text. The bulk column definition combines the type text with the quoted
 * name, while the row decoder uses the NULL lookup for columns flagged as NULL.
 */
#include "tds_client/tds/codec/token/col_metadata.hpp"

#include <format>

namespace quorvel::tds {

std::expected<ColumnData, TdsError> column_null_value(const TypeInfo& ty) {
  if (const auto* f = ty.as_fixed()) {
    switch (f->type) {
      // The Null type has no kind of its own, so its NULL is carried as an i32.
      case FixedLenType::Null: case FixedLenType::Int4: return ColumnData::i32(std::nullopt);
      case FixedLenType::Int1: return ColumnData::u8(std::nullopt);
      case FixedLenType::Bit: return ColumnData::bit(std::nullopt);
      case FixedLenType::Int2: return ColumnData::i16(std::nullopt);
      case FixedLenType::Datetime4: return ColumnData::smalldatetime(std::nullopt);
      case FixedLenType::Float4: case FixedLenType::Money4: return ColumnData::f32(std::nullopt);
      case FixedLenType::Money: case FixedLenType::Float8: return ColumnData::f64(std::nullopt);
      case FixedLenType::Datetime: return ColumnData::datetime(std::nullopt);
      case FixedLenType::Int8: return ColumnData::i64(std::nullopt);
    }
  }
  if (const auto* s = ty.as_sized()) {
    const auto len = s->ctx.len;
    switch (s->ctx.type) {
      case VarLenType::Image: case VarLenType::BigVarBin: case VarLenType::BigBinary: return ColumnData::binary(std::nullopt);
      case VarLenType::Text: case VarLenType::NText: case VarLenType::BigVarChar: case VarLenType::BigChar:
      case VarLenType::NVarchar: case VarLenType::NChar:
        return ColumnData::string(std::nullopt);
      case VarLenType::Guid: return ColumnData::guid(std::nullopt);
      case VarLenType::Intn:
        // The declared byte width picks the integer kind. Any width other than 1, 2 or 4 ends up
        // as i64 here, whereas column_sql_type_text accepts 8 and refuses the rest.
        if (len == 1) return ColumnData::u8(std::nullopt);
        if (len == 2) return ColumnData::i16(std::nullopt);
        if (len == 4) return ColumnData::i32(std::nullopt);
        return ColumnData::i64(std::nullopt);
      case VarLenType::Daten: return ColumnData::date(std::nullopt);
      case VarLenType::Timen: return ColumnData::time(std::nullopt);
      case VarLenType::Datetime2: return ColumnData::datetime2(std::nullopt);
      case VarLenType::DatetimeOffsetn: return ColumnData::datetimeoffset(std::nullopt);
      case VarLenType::Bitn: return ColumnData::bit(std::nullopt);
      case VarLenType::Decimaln: case VarLenType::Numericn: return ColumnData::numeric(std::nullopt);
      case VarLenType::Floatn: return len == 4 ? ColumnData::f32(std::nullopt) : ColumnData::f64(std::nullopt);
      case VarLenType::Money: return ColumnData::f64(std::nullopt);
      case VarLenType::Datetimen: return ColumnData::datetime(std::nullopt);
      case VarLenType::Xml: return ColumnData::xml(std::nullopt);
      case VarLenType::SSVariant: case VarLenType::Udt:
        // When a row bitmap marks such a column as NULL, this error makes the whole row token
        // fail.
        return std::unexpected(TdsError::protocol(std::format("no NULL value for column type {}", type_name(s->ctx.type))));
    }
  }
  // Types with precision and scale give a numeric NULL unless they are tagged Intn or Floatn.
  if (const auto* p = ty.as_precision()) {
    if (p->ty == VarLenType::Intn) return ColumnData::i32(std::nullopt);
    if (p->ty == VarLenType::Floatn) return ColumnData::f32(std::nullopt);
    return ColumnData::numeric(std::nullopt);
  }
  return ColumnData::xml(std::nullopt);
}

std::expected<std::string, TdsError> column_sql_type_text(const MetaDataColumn& column) {
  const auto& ty = column.base.ty;
  // A lambda, so that the message with its type dump is formatted only on the paths that really
  // fail.
  const auto none = [&]() -> std::expected<std::string, TdsError> {
    return std::unexpected(
        TdsError::protocol(std::format("column {} has a type without SQL type text: {}", column.col_name, debug_text(ty))));
  };
  if (const auto* f = ty.as_fixed()) {
    switch (f->type) {
      case FixedLenType::Int1: return "tinyint";
      case FixedLenType::Bit: return "bit";
      case FixedLenType::Int2: return "smallint";
      case FixedLenType::Int4: return "int";
      case FixedLenType::Int8: return "bigint";
      case FixedLenType::Datetime4: return "smalldatetime";
      case FixedLenType::Datetime: return "datetime";
      case FixedLenType::Float4: return "real";
      case FixedLenType::Float8: return "float";
      case FixedLenType::Money4: return "smallmoney";
      case FixedLenType::Money: return "money";
      // This type has a NULL value in column_null_value but nothing to declare a column with.
      case FixedLenType::Null: return none();
    }
  }
  if (const auto* s = ty.as_sized()) {
    const auto len = s->ctx.len;
    switch (s->ctx.type) {
      case VarLenType::Image: return "image";
      case VarLenType::Text: return "text";
      case VarLenType::NText: return "ntext";
      case VarLenType::Guid: return "uniqueidentifier";
      case VarLenType::Intn:
        if (len == 1) return "tinyint";
        if (len == 2) return "smallint";
        if (len == 4) return "int";
        if (len == 8) return "bigint";
        return none();
      case VarLenType::Daten: return "date";
      // For the three scaled time types `len` is printed as the fractional-second scale, not as a
      // byte count: 7 gives "time(7)".
      case VarLenType::Timen: return std::format("time({})", len);
      case VarLenType::Datetime2: return std::format("datetime2({})", len);
      case VarLenType::DatetimeOffsetn: return std::format("datetimeoffset({})", len);
      case VarLenType::Bitn: return "bit";
      case VarLenType::Floatn:
        if (len == 4) return "real";
        if (len == 8) return "float";
        return none();
      case VarLenType::Datetimen: return "datetime";
      case VarLenType::Money:  // a nullable money column as the server describes it
        if (len == 8) return "money";
        if (len == 4) return "smallmoney";
        return none();
      // A length above 8000 stands for the max form: 8000 gives "varbinary(8000)", and 65535 gives
      // "varbinary(max)".
      case VarLenType::BigVarBin: return len >= 8001 ? std::string("varbinary(max)") : std::format("varbinary({})", len);
      case VarLenType::BigVarChar: return len >= 8001 ? std::string("varchar(max)") : std::format("varchar({})", len);
      case VarLenType::BigBinary: return std::format("binary({})", len);
      case VarLenType::BigChar: return std::format("char({})", len);
      // The length is in bytes, two per UTF-16 unit, so it is halved first: 8000 gives
      // "nvarchar(4000)", while 8002 halves to 4001 and gives "nvarchar(max)".
      case VarLenType::NVarchar: return len / 2 >= 4001 ? std::string("nvarchar(max)") : std::format("nvarchar({})", len / 2);
      case VarLenType::NChar: return std::format("nchar({})", len / 2);
      // Sized Decimaln, Numericn, Xml, SSVariant and Udt columns end here. Decimals get their text
      // from the precision shape below, which has the scale to print.
      default: return none();
    }
  }
  if (const auto* p = ty.as_precision()) {
    if (p->ty == VarLenType::Decimaln) return std::format("decimal({},{})", p->precision, p->scale);
    if (p->ty == VarLenType::Numericn) return std::format("numeric({},{})", p->precision, p->scale);
    return none();
  }
  return "xml";
}

// Yields "[a]]b] int" for an int column named a]b. The type text is fetched first, so a column
// without one returns its error before any quoting is done.
std::expected<std::string, TdsError> fmt_column_sql_type(const MetaDataColumn& column) {
  auto t = column_sql_type_text(column);
  if (!t) return t;
  // Server-reported names are bracket-quoted, with ] doubled, before they reach T-SQL.
  std::string out = "[";
  // Going byte by byte works for UTF-8 names, because the ] byte cannot occur inside a multi-byte
  // sequence.
  for (char c : column.col_name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "] " + *t;
}

}  // namespace quorvel::tds
