/*
 * Defines the result types of the conversion selectors, together with the functions that name them
 * in text. Fixed pairs of types are plain enums, while conversions that need a precision, scale or
 * length are small structs. The results hold no reference to the mapping they came from.
 * Enumerator order is part of the contract, because name tables and some selectors compute with
 * the numeric values.
 */
#pragma once
// The per-column conversion vocabulary shared by the token-row path and the direct encoder. Each
// selector looks only at (arrow_data_type, mssql_type) of one mapping and refuses with one finding.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "arrow_mssql/connection.hpp"
#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"

namespace quorvel::arrow_mssql {

// A new member needs its name at the same position in kPrimitive, a case in
// select_primitive_conversion and one in primitive_kind.
enum class PrimitiveConversion : std::uint8_t {
  BooleanToBit, UInt8ToTinyInt, Int8ToSmallInt, Int16ToSmallInt, Int32ToInt, UInt16ToInt, Int64ToBigInt,
  UInt32ToBigInt, UInt64ToCheckedBigInt, Float16ToReal, Float32ToReal, Float64ToFloat,
};
std::string_view conversion_name(PrimitiveConversion c) noexcept;

// There are two targets because no SQL Server integer type covers the upper half of the UInt64
// range.
enum class UInt64Conversion : std::uint8_t { CheckedBigInt, Decimal20_0 };
std::string_view conversion_name(UInt64Conversion c) noexcept;

// target_scale equals arrow_scale unless the latter is negative. Then it is 0, so Arrow scale -2
// gives target_scale 0 with arrow_scale -2.
struct DecimalConversion {
  enum class Kind : std::uint8_t { Decimal32, Decimal64, Decimal128, Decimal256CheckedDowncast };
  Kind kind = Kind::Decimal128;
  std::uint8_t target_precision = 0;
  std::uint8_t target_scale = 0;  // 0..=38
  std::int8_t arrow_scale = 0;    // negative for normalised negative scales
  friend bool operator==(const DecimalConversion&, const DecimalConversion&) = default;
};
std::string debug_text(const DecimalConversion& c);  // Decimal128 { target_precision: 10, target_scale: 2, arrow_scale: 2 }

struct VariableWidthConversion {
  enum class Kind : std::uint8_t { StringToNVarChar, BytesToVarBinary };
  Kind kind = Kind::StringToNVarChar;
  // The planned length of the target column; selection does not compare it with the data.
  Length length;
  friend bool operator==(const VariableWidthConversion&, const VariableWidthConversion&) = default;
};
std::string debug_text(const VariableWidthConversion& c);  // StringToNVarChar { length: Bounded(50) }

struct FixedSizeBinaryToBinary {
  // Arrow byte width and SQL Server length at once, since the selector refuses a column where they
  // differ.
  std::size_t length = 0;
  friend bool operator==(const FixedSizeBinaryToBinary&, const FixedSizeBinaryToBinary&) = default;
};
std::string debug_text(const FixedSizeBinaryToBinary& c);  // FixedSizeBinaryToBinary { length: 16 }

// Members with Tz are chosen when the Arrow timestamp names a timezone. Keep each run of four
// units together, as select_temporal_conversion and the name table rely on it.
enum class TemporalConversion : std::uint8_t {
  Date32ToDate, Date64ToDateTime2, Time32SecondToTime, Time32MillisecondToTime, Time64MicrosecondToTime,
  Time64NanosecondToTime, TimestampSecondToDateTime2, TimestampMillisecondToDateTime2,
  TimestampMicrosecondToDateTime2, TimestampNanosecondToDateTime2, TimestampSecondTzToDateTime2,
  TimestampMillisecondTzToDateTime2, TimestampMicrosecondTzToDateTime2, TimestampNanosecondTzToDateTime2,
  TimestampSecondTzToDateTimeOffset, TimestampMillisecondTzToDateTimeOffset, TimestampMicrosecondTzToDateTimeOffset,
  TimestampNanosecondTzToDateTimeOffset,
};
std::string_view conversion_name(TemporalConversion c) noexcept;

// `row` labels the finding (the direct plan passes 0).
std::expected<PrimitiveConversion, MssqlWriteError> select_primitive_conversion(const ColumnMapping& m, std::size_t row);
// Also called by select_primitive_conversion when the target is bigint.
std::expected<UInt64Conversion, MssqlWriteError> select_uint64_conversion(const ColumnMapping& m, std::size_t row);
// Checks the target kind, the scale range, the Arrow type and then the agreement of scales; the
// first failure is the one reported.
std::expected<DecimalConversion, MssqlWriteError> select_decimal_conversion(const ColumnMapping& m, std::size_t row);
std::expected<VariableWidthConversion, MssqlWriteError> select_variable_width_conversion(const ColumnMapping& m,
                                                                                          std::size_t row);
std::expected<FixedSizeBinaryToBinary, MssqlWriteError> select_fixed_size_binary_conversion(const ColumnMapping& m,
                                                                                             std::size_t row);
std::expected<TemporalConversion, MssqlWriteError> select_temporal_conversion(const ColumnMapping& m, std::size_t row);

// The one-finding ValueConversion error naming the mapping's column and the row.
MssqlWriteError cell_error(const ColumnMapping& m, std::size_t row, DiagnosticCode code, std::string message);

}  // namespace quorvel::arrow_mssql
