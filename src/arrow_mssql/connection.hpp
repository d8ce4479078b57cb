#pragma once
// T-SQL text about a target table: identifier checks, quoting, the planned column types, CREATE TABLE,
// the existence and row-count queries. Pure functions; nothing here talks to the server.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "arrow_mssql/error.hpp"

namespace quorvel::arrow_mssql {

struct TableName {
  std::string table;
  std::optional<std::string> schema;
  friend bool operator==(const TableName&, const TableName&) = default;
};

// Length of a variable-width column: bounded n, or max.
struct Length {
  bool is_max = true;
  std::size_t n = 0;
  static constexpr Length max() noexcept { return Length{true, 0}; }
  static constexpr Length bounded(std::size_t n) noexcept { return Length{false, n}; }
  friend bool operator==(const Length&, const Length&) = default;
};
std::string debug_text(const Length& length);  // "Max", "Bounded(16)"
std::string sql_text(const Length& length);     // "max", "16"

// The variant number is the order here (telemetry and the direct plan use it).
enum class SqlTypeKind : std::uint8_t {
  Bit, TinyInt, SmallInt, Int, BigInt, Real, Float, NVarChar, VarBinary, Binary, Decimal, Date, Time, DateTime2,
  DateTimeOffset,
};

// One planned SQL Server column type. Build with the factories: parameters a kind does not carry stay 0.
struct PlannedSqlServerType {
  SqlTypeKind kind = SqlTypeKind::Bit;
  std::uint8_t precision = 0;  // Float: mantissa bits; Decimal: precision; Time/DateTime2/DateTimeOffset: fraction digits
  std::int8_t scale = 0;       // Decimal
  Length length = Length::bounded(0);  // NVarChar, VarBinary
  std::size_t binary_length = 0;       // Binary

  static constexpr PlannedSqlServerType of(SqlTypeKind k) noexcept { return {k, 0, 0, Length::bounded(0), 0}; }
  static constexpr PlannedSqlServerType bit() noexcept { return of(SqlTypeKind::Bit); }
  static constexpr PlannedSqlServerType tinyint() noexcept { return of(SqlTypeKind::TinyInt); }
  static constexpr PlannedSqlServerType smallint() noexcept { return of(SqlTypeKind::SmallInt); }
  static constexpr PlannedSqlServerType int_() noexcept { return of(SqlTypeKind::Int); }
  static constexpr PlannedSqlServerType bigint() noexcept { return of(SqlTypeKind::BigInt); }
  static constexpr PlannedSqlServerType real() noexcept { return of(SqlTypeKind::Real); }
  static constexpr PlannedSqlServerType float_(std::uint8_t bits) noexcept { return {SqlTypeKind::Float, bits, 0, Length::bounded(0), 0}; }
  static constexpr PlannedSqlServerType nvarchar(Length l) noexcept { return {SqlTypeKind::NVarChar, 0, 0, l, 0}; }
  static constexpr PlannedSqlServerType varbinary(Length l) noexcept { return {SqlTypeKind::VarBinary, 0, 0, l, 0}; }
  static constexpr PlannedSqlServerType binary(std::size_t n) noexcept { return {SqlTypeKind::Binary, 0, 0, Length::bounded(0), n}; }
  static constexpr PlannedSqlServerType decimal(std::uint8_t p, std::int8_t s) noexcept { return {SqlTypeKind::Decimal, p, s, Length::bounded(0), 0}; }
  static constexpr PlannedSqlServerType date() noexcept { return of(SqlTypeKind::Date); }
  static constexpr PlannedSqlServerType time(std::uint8_t p) noexcept { return {SqlTypeKind::Time, p, 0, Length::bounded(0), 0}; }
  static constexpr PlannedSqlServerType datetime2(std::uint8_t p) noexcept { return {SqlTypeKind::DateTime2, p, 0, Length::bounded(0), 0}; }
  static constexpr PlannedSqlServerType datetimeoffset(std::uint8_t p) noexcept { return {SqlTypeKind::DateTimeOffset, p, 0, Length::bounded(0), 0}; }
  friend bool operator==(const PlannedSqlServerType&, const PlannedSqlServerType&) = default;
};

// T-SQL text: "bit", "float(53)", "nvarchar(max)", "decimal(20,0)", "datetime2(7)", ...
std::string render_sql_server_type(const PlannedSqlServerType& type);
// Family name for telemetry: "nvarchar", "decimal", ... (no parameters).
std::string_view sql_type_family(SqlTypeKind kind) noexcept;

struct ColumnDefinition {
  std::string_view name;
  PlannedSqlServerType type;
  bool nullable = true;
};

// Empty, control characters (U+0000..U+001F, U+007F..U+009F) and more than 128 UTF-16 code units (a
// sysname's length: a character outside the BMP takes two) are refused.
std::expected<void, MssqlWriteError> validate_identifier(std::string_view name);

std::string quote_identifier(std::string_view name);        // [a]]b]
std::string quote_table_name(const TableName& name);        // [dbo].[t] or [t]
std::string quote_nvarchar_literal(std::string_view text);  // N'O''Brien'
std::string render_create_table(const TableName& name, std::span<const ColumnDefinition> columns);
std::string table_exists_sql(const TableName& name);  // one bit column [exists]
std::string row_count_sql(const TableName& name);     // one bigint column [row_count]
std::expected<std::uint64_t, MssqlWriteError> row_count_from_i64(std::int64_t count);

}  // namespace quorvel::arrow_mssql
