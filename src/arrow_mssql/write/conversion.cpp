/*
 * Picks the conversion for one column from its Arrow type and its planned SQL Server type, or
 * refuses with an error that names the column and row. There is one selector per family of types,
 * and each reads only the mapping, not cell data. Refusals go through refuse or unsupported into
 * cell_error, so they share one shape. The text functions at the top turn a chosen conversion into
 * a label, partly through tables indexed by enumerator value.
 */
#include "arrow_mssql/write/conversion.hpp"

#include <array>
#include <format>

#include <arrow/type.h>

#include "arrow_mssql/arrow_type_text.hpp"

namespace quorvel::arrow_mssql {
namespace {

using T = arrow::Type;

// Entries follow the enumerator order of PrimitiveConversion, because conversion_name indexes by
// value.
constexpr std::array<std::string_view, 12> kPrimitive = {
    "BooleanToBit", "UInt8ToTinyInt", "Int8ToSmallInt", "Int16ToSmallInt", "Int32ToInt", "UInt16ToInt",
    "Int64ToBigInt", "UInt32ToBigInt", "UInt64ToCheckedBigInt", "Float16ToReal", "Float32ToReal", "Float64ToFloat"};
// Entries follow TemporalConversion: six date and time names, then three groups of four timestamp
// names, each running from second to nanosecond.
constexpr std::array<std::string_view, 18> kTemporal = {
    "Date32ToDate", "Date64ToDateTime2", "Time32SecondToTime", "Time32MillisecondToTime", "Time64MicrosecondToTime",
    "Time64NanosecondToTime", "TimestampSecondToDateTime2", "TimestampMillisecondToDateTime2",
    "TimestampMicrosecondToDateTime2", "TimestampNanosecondToDateTime2", "TimestampSecondTzToDateTime2",
    "TimestampMillisecondTzToDateTime2", "TimestampMicrosecondTzToDateTime2", "TimestampNanosecondTzToDateTime2",
    "TimestampSecondTzToDateTimeOffset", "TimestampMillisecondTzToDateTimeOffset",
    "TimestampMicrosecondTzToDateTimeOffset", "TimestampNanosecondTzToDateTimeOffset"};

std::string pair_text(const ColumnMapping& m) {
  return std::format("Arrow {} to SQL Server {}", arrow_type_text(*m.arrow_data_type), render_sql_server_type(m.mssql_type));
}

// Returns std::unexpected and not a finished std::expected, so selectors with different success
// types can all return it directly.
std::unexpected<MssqlWriteError> refuse(const ColumnMapping& m, std::size_t row, DiagnosticCode code, std::string message) {
  return std::unexpected(cell_error(m, row, code, std::move(message)));
}

std::unexpected<MssqlWriteError> unsupported(const ColumnMapping& m, std::size_t row, std::string_view family) {
  return refuse(m, row, DiagnosticCode::ValueConversionUnsupported,
                std::format("{} conversion from {} is not supported", family, pair_text(m)));
}

int unit_index(arrow::TimeUnit::type unit) { return static_cast<int>(unit); }  // SECOND, MILLI, MICRO, NANO

}  // namespace

std::string_view conversion_name(PrimitiveConversion c) noexcept { return kPrimitive[static_cast<std::size_t>(c)]; }
std::string_view conversion_name(UInt64Conversion c) noexcept {
  return c == UInt64Conversion::CheckedBigInt ? "CheckedBigInt" : "Decimal20_0";
}
std::string_view conversion_name(TemporalConversion c) noexcept { return kTemporal[static_cast<std::size_t>(c)]; }

std::string debug_text(const DecimalConversion& c) {
  // Ordered like DecimalConversion::Kind, which supplies the index.
  constexpr std::array<std::string_view, 4> names = {"Decimal32", "Decimal64", "Decimal128", "Decimal256CheckedDowncast"};
  return std::format("{} {{ target_precision: {}, target_scale: {}, arrow_scale: {} }}",
                     names[static_cast<std::size_t>(c.kind)], c.target_precision, c.target_scale, c.arrow_scale);
}
std::string debug_text(const VariableWidthConversion& c) {
  return std::format("{} {{ length: {} }}",
                     c.kind == VariableWidthConversion::Kind::StringToNVarChar ? "StringToNVarChar" : "BytesToVarBinary",
                     debug_text(c.length));
}
std::string debug_text(const FixedSizeBinaryToBinary& c) {
  return std::format("FixedSizeBinaryToBinary {{ length: {} }}", c.length);
}

MssqlWriteError cell_error(const ColumnMapping& m, std::size_t row, DiagnosticCode code, std::string message) {
  // Field and row are stored as data beside the message, which lets from_write_error in
  // binding.cpp carry them into a DirectError.
  Diagnostic d = with_field(error_diagnostic(code, std::move(message)), m.field_ref());
  d.row = row;
  return MssqlWriteError::value_conversion(std::move(d));
}

std::expected<UInt64Conversion, MssqlWriteError> select_uint64_conversion(const ColumnMapping& m, std::size_t row) {
  if (m.arrow_data_type->id() == T::UINT64) {
    // bigint ends at 9223372036854775807, about half of the UInt64 range, hence a conversion
    // marked as checked. The largest UInt64, 18446744073709551615, has 20 digits and fits
    // decimal(20, 0) exactly.
    if (m.mssql_type == PlannedSqlServerType::bigint()) return UInt64Conversion::CheckedBigInt;
    if (m.mssql_type == PlannedSqlServerType::decimal(20, 0)) return UInt64Conversion::Decimal20_0;
  }
  return unsupported(m, row, "UInt64");
}

std::expected<PrimitiveConversion, MssqlWriteError> select_primitive_conversion(const ColumnMapping& m, std::size_t row) {
  using P = PlannedSqlServerType;
  using C = PrimitiveConversion;
  // Accepts a conversion only when the planned type equals the one expected for it. A wider target
  // is refused too: an INT32 column planned as bigint does not pass, although its values would
  // fit.
  auto need = [&](C c, const P& planned) -> std::expected<C, MssqlWriteError> {
    if (m.mssql_type == planned) return c;
    return unsupported(m, row, "primitive");
  };
  switch (m.arrow_data_type->id()) {
    case T::BOOL: return need(C::BooleanToBit, P::bit());
    case T::UINT8: return need(C::UInt8ToTinyInt, P::tinyint());
    case T::INT8: return need(C::Int8ToSmallInt, P::smallint());
    case T::INT16: return need(C::Int16ToSmallInt, P::smallint());
    case T::INT32: return need(C::Int32ToInt, P::int_());
    case T::UINT16: return need(C::UInt16ToInt, P::int_());
    case T::INT64: return need(C::Int64ToBigInt, P::bigint());
    case T::UINT32: return need(C::UInt32ToBigInt, P::bigint());
    case T::UINT64:
      // The bigint test comes first because decimal(20, 0) is also a valid UInt64 target but has
      // no PrimitiveConversion member. Such a column ends in the refusal below and is handled as a
      // family of its own.
      if (m.mssql_type == P::bigint()) {
        auto u = select_uint64_conversion(m, row);
        if (!u) return std::unexpected(std::move(u.error()));
        if (*u == UInt64Conversion::CheckedBigInt) return C::UInt64ToCheckedBigInt;
      }
      return unsupported(m, row, "primitive");
    case T::HALF_FLOAT: return need(C::Float16ToReal, P::real());
    case T::FLOAT: return need(C::Float32ToReal, P::real());
    // float(53) is the SQL Server type with the 53-bit significand of a double.
    case T::DOUBLE: return need(C::Float64ToFloat, P::float_(53));
    default: return unsupported(m, row, "primitive");
  }
}

std::expected<DecimalConversion, MssqlWriteError> select_decimal_conversion(const ColumnMapping& m, std::size_t row) {
  // The target kind is tested first, since the scale read below has a meaning only for a decimal
  // plan.
  if (m.mssql_type.kind != SqlTypeKind::Decimal) {
    return refuse(m, row, DiagnosticCode::ValueTypeMismatch, "planned SQL Server type is not decimal");
  }
  const int scale = m.mssql_type.scale;
  // TDS carries scales 0..=38, so decimal(p,38) stays writable.
  if (scale < 0 || scale > 38) {
    return refuse(m, row, DiagnosticCode::DecimalOutOfRange,
                  std::format("planned SQL Server decimal scale {} cannot be represented by Varnix Numeric", scale));
  }
  DecimalConversion::Kind kind;
  switch (m.arrow_data_type->id()) {
    case T::DECIMAL32: kind = DecimalConversion::Kind::Decimal32; break;
    case T::DECIMAL64: kind = DecimalConversion::Kind::Decimal64; break;
    case T::DECIMAL128: kind = DecimalConversion::Kind::Decimal128; break;
    case T::DECIMAL256: kind = DecimalConversion::Kind::Decimal256CheckedDowncast; break;
    default: return unsupported(m, row, "decimal");
  }
  // The cast holds because the switch has already returned for types that are not decimal.
  const std::int32_t arrow_scale = static_cast<const arrow::DecimalType&>(*m.arrow_data_type).scale();
  // A negative Arrow scale multiplies the stored integer: 123 at scale -2 means 12300. SQL Server
  // has no such scale, so the plan must use 0 in that case. Otherwise both scales must be equal,
  // and no rescaling between positive scales is offered here.
  const std::int32_t clamped = arrow_scale < 0 ? 0 : arrow_scale;
  // The lower bound keeps the int8 cast below free of loss. No upper bound is needed, because a
  // scale that passes the first test is at most 38.
  if (clamped != scale || arrow_scale < -128) {
    return refuse(m, row, DiagnosticCode::SchemaMismatch,
                  std::format("planned SQL Server decimal scale {} is incompatible with Arrow decimal scale {}", scale,
                              clamped));
  }
  // arrow_scale goes in unclamped, so whoever converts the values can still see the negative scale
  // and apply the power of ten.
  return DecimalConversion{kind, m.mssql_type.precision, static_cast<std::uint8_t>(scale),
                           static_cast<std::int8_t>(arrow_scale)};
}

std::expected<VariableWidthConversion, MssqlWriteError> select_variable_width_conversion(const ColumnMapping& m,
                                                                                          std::size_t row) {
  const auto id = m.arrow_data_type->id();
  // The three Arrow string layouts share one conversion. The layout itself matters only when an
  // array is bound, where variable_width_kind looks at the runtime type.
  if (m.mssql_type.kind == SqlTypeKind::NVarChar && (id == T::STRING || id == T::LARGE_STRING || id == T::STRING_VIEW)) {
    return VariableWidthConversion{VariableWidthConversion::Kind::StringToNVarChar, m.mssql_type.length};
  }
  if (m.mssql_type.kind == SqlTypeKind::VarBinary && (id == T::BINARY || id == T::LARGE_BINARY || id == T::BINARY_VIEW)) {
    return VariableWidthConversion{VariableWidthConversion::Kind::BytesToVarBinary, m.mssql_type.length};
  }
  return unsupported(m, row, "variable-width");
}

std::expected<FixedSizeBinaryToBinary, MssqlWriteError> select_fixed_size_binary_conversion(const ColumnMapping& m,
                                                                                             std::size_t row) {
  // Both sides are tested before the cast below, which is valid only for a FixedSizeBinary type.
  if (m.arrow_data_type->id() != T::FIXED_SIZE_BINARY || m.mssql_type.kind != SqlTypeKind::Binary) {
    return unsupported(m, row, "fixed-size binary");
  }
  const std::int32_t w = static_cast<const arrow::FixedSizeBinaryType&>(*m.arrow_data_type).byte_width();
  // Must come before the cast to std::size_t, which would turn -1 into a huge length.
  if (w < 0) {
    return refuse(m, row, DiagnosticCode::ValueConversionUnsupported,
                  std::format("fixed-size binary length {} cannot map to SQL Server {}", w,
                              render_sql_server_type(m.mssql_type)));
  }
  // Widths must match exactly, with no padding or cutting: FixedSizeBinary(16) goes to binary(16)
  // and is refused for binary(20).
  if (static_cast<std::size_t>(w) != m.mssql_type.binary_length) {
    return refuse(m, row, DiagnosticCode::ValueTypeMismatch,
                  std::format("Arrow FixedSizeBinary({}) does not match planned SQL Server {}", w,
                              render_sql_server_type(m.mssql_type)));
  }
  return FixedSizeBinaryToBinary{static_cast<std::size_t>(w)};
}

std::expected<TemporalConversion, MssqlWriteError> select_temporal_conversion(const ColumnMapping& m, std::size_t row) {
  using C = TemporalConversion;
  using P = PlannedSqlServerType;
  const auto& type = *m.arrow_data_type;
  const P& planned = m.mssql_type;
  switch (type.id()) {
    case T::DATE32:
      if (planned == P::date()) return C::Date32ToDate;
      break;
    case T::DATE64:
      // Date64 counts milliseconds, which need three fractional digits.
      if (planned == P::datetime2(3)) return C::Date64ToDateTime2;
      break;
    case T::TIME32: {
      const auto unit = static_cast<const arrow::Time32Type&>(type).unit();
      // The planned precision must equal the digits of the unit: 0 for seconds, 3 for milliseconds
      // and 6 for microseconds.
      if (unit == arrow::TimeUnit::SECOND && planned == P::time(0)) return C::Time32SecondToTime;
      if (unit == arrow::TimeUnit::MILLI && planned == P::time(3)) return C::Time32MillisecondToTime;
      break;
    }
    case T::TIME64: {
      const auto unit = static_cast<const arrow::Time64Type&>(type).unit();
      if (unit == arrow::TimeUnit::MICRO && planned == P::time(6)) return C::Time64MicrosecondToTime;
      // time stops at seven digits, or 100 ns, so nanoseconds lose two digits. What happens to
      // them is decided by the NanosecondPolicy during conversion, not here.
      if (unit == arrow::TimeUnit::NANO && planned == P::time(7)) return C::Time64NanosecondToTime;
      break;
    }
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      const int u = unit_index(ts.unit());
      const bool tz = !ts.timezone().empty();
      // Timestamps of every unit are planned as datetime2(7), with or without a timezone, so the
      // unit is kept in the chosen conversion and not in the target precision.
      if (planned == P::datetime2(7)) {
        // Adds the unit to the first member of a group: NANO is 3, so TimestampSecondToDateTime2 +
        // 3 is TimestampNanosecondToDateTime2. This holds only while the four units of a group
        // stay adjacent and in the order of arrow::TimeUnit.
        return static_cast<C>(static_cast<int>(tz ? C::TimestampSecondTzToDateTime2 : C::TimestampSecondToDateTime2) + u);
      }
      // A timestamp without a timezone has no offset to store, so it falls through to the refusal.
      if (tz && planned == P::datetimeoffset(7)) {
        return static_cast<C>(static_cast<int>(C::TimestampSecondTzToDateTimeOffset) + u);
      }
      break;
    }
    default: break;
  }
  return unsupported(m, row, "temporal");
}

}  // namespace quorvel::arrow_mssql
