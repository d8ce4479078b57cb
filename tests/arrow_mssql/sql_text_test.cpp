/*
 * Checks the text that the SQL Server writer produces: identifier validation, bracket and literal
 * quoting, type names and the statements assembled from them. Each call goes straight from
 * arguments to a string, a number or an error, with no connection involved. Most texts are
 * compared whole, so a change in spacing, line breaks or wording shows up as a failure.
 */
#include <gtest/gtest.h>

#include "arrow_mssql/connection.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "helpers.hpp"

namespace quorvel::arrow_mssql {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Unwraps the error as InvalidIdentifier with no null test, so it can only be used where
// validation fails with that alternative.
std::string reason(std::string_view name) {
  auto r = validate_identifier(name);
  if (r) return "ok";
  return r.error().get<MssqlWriteError::InvalidIdentifier>()->reason;
}

TEST(Identifiers, Validation) {
  EXPECT_EQ(reason(""), "identifier cannot be empty");
  EXPECT_EQ(reason("a\tb"), "identifier cannot contain control characters");
  // U+0085 is a C1 control that UTF-8 stores as the two bytes C2 85, so a bytewise test for values
  // below 0x20 would miss it.
  EXPECT_EQ(reason("a\u0085b"), "identifier cannot contain control characters");
  EXPECT_EQ(reason("a\x7f"), "identifier cannot contain control characters");
  EXPECT_EQ(reason(repeat("\u00e9", 128)), "ok");  // 256 bytes, 128 characters
  EXPECT_EQ(reason(repeat("x", 129)), "identifier is 129 characters; maximum is 128");
  // SQL Server's sysname holds 128 UTF-16 code units: a character outside the BMP takes two.
  EXPECT_EQ(reason(repeat("\U0001F600", 64)), "ok");
  // 65 emoji are 260 bytes and 65 code points, but 65 × 2 = 130 UTF-16 units, which is the count
  // the message reports.
  EXPECT_EQ(reason(repeat("\U0001F600", 65)), "identifier is 130 characters; maximum is 128");
  // Here the surrogate pair straddles the limit: 127 + 2 = 129.
  EXPECT_EQ(reason(repeat("x", 127) + "\U0001F600"), "identifier is 129 characters; maximum is 128");
  EXPECT_EQ(reason(repeat("\U0001F600", 129)), "identifier is 258 characters; maximum is 128");
  // The name is 200 long and also ends in a newline; the control character is reported, so that
  // test takes precedence over length.
  EXPECT_EQ(reason(repeat("x", 199) + "\n"), "identifier cannot contain control characters");
  // Brackets, quotes and comment marks are legal in a name, because quoting deals with them later.
  EXPECT_EQ(reason("we]ird'; DROP TABLE t; -- [x], \"q\" \U0001F600"), "ok");
  EXPECT_EQ(validate_identifier("").error().display(), "invalid identifier: identifier cannot be empty");
}

TEST(Identifiers, Quoting) {
  EXPECT_EQ(quote_identifier("a]b"), "[a]]b]");
  // Only the closing bracket is doubled: an opening "[", then "]]", then the final "]".
  EXPECT_EQ(quote_identifier("]"), "[]]]");
  EXPECT_EQ(quote_identifier("a[b"), "[a[b]");
  // The table comes first in the initializer and the schema second, while the SQL puts the schema
  // first.
  EXPECT_EQ(quote_table_name({"t", "dbo"}), "[dbo].[t]");
  EXPECT_EQ(quote_table_name({"t", std::nullopt}), "[t]");
  EXPECT_EQ(quote_table_name({"x]y", "s]"}), "[s]]].[x]]y]");
  EXPECT_EQ(quote_nvarchar_literal("O'Brien"), "N'O''Brien'");
  EXPECT_EQ(quote_nvarchar_literal(""), "N''");
}

TEST(SqlText, TypeTexts) {
  using P = PlannedSqlServerType;
  EXPECT_EQ(render_sql_server_type(P::float_(53)), "float(53)");
  EXPECT_EQ(render_sql_server_type(P::decimal(38, 4)), "decimal(38,4)");
  EXPECT_EQ(render_sql_server_type(P::decimal(20, 0)), "decimal(20,0)");
  EXPECT_EQ(render_sql_server_type(P::time(0)), "time(0)");
  EXPECT_EQ(render_sql_server_type(P::binary(8000)), "binary(8000)");
  EXPECT_EQ(render_sql_server_type(P::nvarchar(Length::max())), "nvarchar(max)");
  EXPECT_EQ(render_sql_server_type(P::varbinary(Length::bounded(16))), "varbinary(16)");
  EXPECT_EQ(render_sql_server_type(P::datetimeoffset(7)), "datetimeoffset(7)");
  EXPECT_EQ(render_sql_server_type(P::bit()), "bit");
  EXPECT_EQ(debug_text(Length::bounded(16)), "Bounded(16)");
  EXPECT_EQ(debug_text(Length::max()), "Max");
}

TEST(SqlText, CreateTable) {
  const ColumnMapping cols[] = {
      test::mapping("id", arrow::int32(), PlannedSqlServerType::int_(), 0, false),
      test::mapping("name", arrow::utf8(), PlannedSqlServerType::nvarchar(Length::max()), 1, true)};
  EXPECT_EQ(create_table_sql({"t", "dbo"}, cols),
            "CREATE TABLE [dbo].[t] (\n    [id] int NOT NULL,\n    [name] nvarchar(max) NULL\n);");
}

TEST(SqlText, ExistenceAndRowCount) {
  // With no schema given there is no filter on s.name. The table name is a string literal here, so
  // its quote is doubled instead of being bracketed.
  EXPECT_EQ(table_exists_sql({"x'y", std::nullopt}),
            "SELECT CASE WHEN EXISTS (SELECT 1 FROM sys.tables AS t INNER JOIN sys.schemas AS s ON s.schema_id = "
            "t.schema_id WHERE t.name = N'x''y') THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END AS [exists]");
  EXPECT_NE(table_exists_sql({"t", "dbo"}).find("WHERE t.name = N't' AND s.name = N'dbo')"), std::string::npos);
  EXPECT_EQ(row_count_sql({"t", "dbo"}), "SELECT COUNT_BIG(*) AS [row_count] FROM [dbo].[t]");
  EXPECT_EQ(row_count_from_i64(0).value(), 0u);
  EXPECT_EQ(row_count_from_i64(INT64_MAX).value(), static_cast<std::uint64_t>(INT64_MAX));
  // A negative count becomes an error instead of wrapping to a huge unsigned number.
  EXPECT_EQ(row_count_from_i64(-1).error().display(),
            "SQL Server target row count query returned an unexpected result: target row count was outside the "
            "supported range");
}

}  // namespace
}  // namespace quorvel::arrow_mssql
