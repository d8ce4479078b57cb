/*
 * Builds the T-SQL text for a target table (column types, CREATE TABLE, existence and row-count
 * queries) and checks names and counts. The functions keep no state and run no SQL; they only
 * return text or an error. Names enter a statement through the two quoting helpers, as a bracketed
 * identifier or as a string literal, and both rely on doubling the closing character. Quoting does
 * not check length or control characters, so validate_identifier has to be called separately
 * before a name is rendered.
 */
#include "arrow_mssql/connection.hpp"

#include <array>
#include <format>

namespace quorvel::arrow_mssql {
namespace {

constexpr std::size_t kMaxIdentifierChars = 128;  // UTF-16 code units, as sysname holds them

// Decodes one UTF-8 scalar at `i` (advancing it); malformed bytes count as one character each.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  // The index must be inside the string. Each path moves it by at least one, which is what lets
  // the caller's loop end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places ahead, or -1 when the string ends first or the
  // byte is not a continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) { ++i; return b0; }
  // The bytes C3 A9 combine as (3 << 6) | 0x29, which is U+00E9.
  if ((b0 & 0xE0) == 0xC0) {
    if (const int c1 = cont(1); c1 >= 0) { i += 2; return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1); }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) { i += 3; return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2); }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      i += 4;
      return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    }
  }
  // Only the lead byte is consumed when a sequence is broken off, so the bytes after it are
  // examined again on their own.
  ++i;
  return 0xFFFD;
}

std::string doubled(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    out += ch;
    if (ch == c) out += c;
  }
  return out;
}

// Indexed by the numeric value of SqlTypeKind, so the order here must follow the enumerators. A
// kind added or moved there needs the same change here.
constexpr std::array<std::string_view, 15> kFamily = {
    "bit", "tinyint", "smallint", "int", "bigint", "real", "float", "nvarchar", "varbinary", "binary",
    "decimal", "date", "time", "datetime2", "datetimeoffset"};

}  // namespace

// Message form, "Max" or "Bounded(20)". The SQL form below gives "max" or "20". When is_max is
// set, n is ignored.
std::string debug_text(const Length& length) {
  return length.is_max ? std::string("Max") : std::format("Bounded({})", length.n);
}
std::string sql_text(const Length& length) { return length.is_max ? std::string("max") : std::to_string(length.n); }

std::string_view sql_type_family(SqlTypeKind kind) noexcept { return kFamily[static_cast<std::size_t>(kind)]; }

// Adds only the parameters that the family takes, for example nvarchar(max), datetime2(7) or
// decimal(18,4). Fixed binary reads its own length field, since it has no max form. Families
// without parameters, real among them, come out as the bare name.
std::string render_sql_server_type(const PlannedSqlServerType& t) {
  const std::string_view family = sql_type_family(t.kind);
  switch (t.kind) {
    case SqlTypeKind::Float:
    case SqlTypeKind::Time:
    case SqlTypeKind::DateTime2:
    case SqlTypeKind::DateTimeOffset: return std::format("{}({})", family, t.precision);
    case SqlTypeKind::NVarChar:
    case SqlTypeKind::VarBinary: return std::format("{}({})", family, sql_text(t.length));
    case SqlTypeKind::Binary: return std::format("binary({})", t.binary_length);
    case SqlTypeKind::Decimal: return std::format("decimal({},{})", t.precision, t.scale);
    default: return std::string(family);
  }
}

// Brackets and quotes are accepted, because the quoting helpers can carry them.
std::expected<void, MssqlWriteError> validate_identifier(std::string_view name) {
  if (name.empty()) return std::unexpected(MssqlWriteError::InvalidIdentifier{"identifier cannot be empty"});
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_scalar(name, i);
    // The test runs on decoded characters, since the continuation bytes of ordinary letters also
    // fall in 0x80 to 0x9F and would be rejected if bytes were tested.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return std::unexpected(MssqlWriteError::InvalidIdentifier{"identifier cannot contain control characters"});
    }
    count += c >= 0x10000 ? 2 : 1;  // a surrogate pair in the server's nvarchar
  }
  // 64 characters above U+FFFF count as 128 and pass, while 65 count as 130 and fail.
  if (count > kMaxIdentifierChars) {
    return std::unexpected(MssqlWriteError::InvalidIdentifier{
        std::format("identifier is {} characters; maximum is {}", count, kMaxIdentifierChars)});
  }
  return {};
}

// Inside brackets only the closing one is special, so a]b becomes [a]]b].
std::string quote_identifier(std::string_view name) { return "[" + doubled(name, ']') + "]"; }

std::string quote_table_name(const TableName& name) {
  if (name.schema) return quote_identifier(*name.schema) + "." + quote_identifier(name.table);
  return quote_identifier(name.table);
}

// The N prefix keeps characters outside the database's code page intact. O'Neil becomes
// N'O''Neil'.
std::string quote_nvarchar_literal(std::string_view text) { return "N'" + doubled(text, '\'') + "'"; }

// Nullability is always written out, so the result does not depend on the session's default for
// columns that leave it unsaid.
std::string render_create_table(const TableName& name, std::span<const ColumnDefinition> columns) {
  std::string out = "CREATE TABLE " + quote_table_name(name) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    out += "\n    " + quote_identifier(c.name) + " " + render_sql_server_type(c.type) + (c.nullable ? " NULL" : " NOT NULL");
    if (i + 1 < columns.size()) out += ",";
  }
  return out + "\n);";
}

// Here the names are values compared with catalog columns, so they are quoted as literals and not
// as identifiers. Without a schema, a table of that name in any schema counts as a match. The
// query always yields one row with one bit.
std::string table_exists_sql(const TableName& name) {
  std::string conditions = "t.name = " + quote_nvarchar_literal(name.table);
  if (name.schema) conditions += " AND s.name = " + quote_nvarchar_literal(*name.schema);
  return "SELECT CASE WHEN EXISTS (SELECT 1 FROM sys.tables AS t INNER JOIN sys.schemas AS s ON s.schema_id = "
         "t.schema_id WHERE " +
         conditions + ") THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END AS [exists]";
}

// COUNT_BIG returns a bigint, which matches the 64-bit input of row_count_from_i64 and does not
// overflow at the int limit as COUNT would.
std::string row_count_sql(const TableName& name) {
  return "SELECT COUNT_BIG(*) AS [row_count] FROM " + quote_table_name(name);
}

// A negative count is refused because the cast would turn -1 into 18446744073709551615.
std::expected<std::uint64_t, MssqlWriteError> row_count_from_i64(std::int64_t count) {
  if (count < 0) {
    return std::unexpected(
        MssqlWriteError::TargetRowCountUnexpectedResult{"target row count was outside the supported range"});
  }
  return static_cast<std::uint64_t>(count);
}

}  // namespace quorvel::arrow_mssql
