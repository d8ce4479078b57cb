// Converting one Arrow cell to its planned SQL Server type (the token-row path).
#include <array>
#include <cmath>
#include <format>
#include <limits>

#include <arrow/type.h>
#include <arrow/util/utf8.h>

#include "arrow_mssql/arrow_type_text.hpp"
#include "arrow_mssql/write/conversion.hpp"
#include "arrow_mssql/write/record_batch.hpp"
#include "arrow_mssql/write/temporal.hpp"

namespace quorvel::arrow_mssql {
namespace {

using T = arrow::Type;
using K = ArrowCellValue::Kind;
using S = SqlServerCellValue::Kind;
using Result = std::expected<SqlServerCellValue, MssqlWriteError>;

// Returns an unexpected value, not a Result, so the same helper serves functions with different
// success types.
std::unexpected<MssqlWriteError> fail(const ColumnMapping& m, std::size_t row, DiagnosticCode code, std::string message) {
  return std::unexpected(cell_error(m, row, code, std::move(message)));
}

// Starts from the NULL of the kind and clears the flag, so the fields a caller does not set keep
// the values null_of gave them. The helpers below each fill in only the payload their kind uses.
SqlServerCellValue present(S kind) {
  SqlServerCellValue out = SqlServerCellValue::null_of(kind);
  out.is_null = false;
  return out;
}
SqlServerCellValue integer(S kind, std::int64_t v) {
  auto out = present(kind);
  out.i = v;
  return out;
}
SqlServerCellValue floating(S kind, double v) {
  auto out = present(kind);
  out.f = v;
  return out;
}
SqlServerCellValue borrowed(S kind, std::string_view v) {
  auto out = present(kind);
  out.bytes = v;
  return out;
}
// The value is the unscaled integer: 123.45 is passed as 12345 with scale 2.
SqlServerCellValue decimal(int128 v, std::uint8_t scale) {
  auto out = present(S::Decimal);
  out.decimal = v;
  out.scale = scale;
  return out;
}
// Date, time, datetime2 and datetimeoffset cells share this one carrier. Callers fill only the
// parts their kind has and leave the rest at its default.
SqlServerCellValue temporal(S kind, tds::DateTimeOffset v) {
  auto out = present(kind);
  out.temporal = v;
  return out;
}


std::string pair_text(const std::string& a, const std::string& b) { return "(" + a + ", " + b + ")"; }

// Maps the planned column type to the cell kind for NULLs. VarBinary and Binary fall together
// because a cell does not carry the difference between fixed and variable length.
S planned_kind(SqlTypeKind kind) {
  switch (kind) {
    case SqlTypeKind::Bit: return S::Bit;
    case SqlTypeKind::TinyInt: return S::TinyInt;
    case SqlTypeKind::SmallInt: return S::SmallInt;
    case SqlTypeKind::Int: return S::Int;
    case SqlTypeKind::BigInt: return S::BigInt;
    case SqlTypeKind::Real: return S::Real;
    case SqlTypeKind::Float: return S::Float;
    case SqlTypeKind::NVarChar: return S::NVarChar;
    case SqlTypeKind::VarBinary:
    case SqlTypeKind::Binary: return S::Binary;
    case SqlTypeKind::Decimal: return S::Decimal;
    case SqlTypeKind::Date: return S::Date;
    case SqlTypeKind::Time: return S::Time;
    case SqlTypeKind::DateTime2: return S::DateTime2;
    case SqlTypeKind::DateTimeOffset: return S::DateTimeOffset;
  }
  return S::Bit;
}

// The timezone text of a planned timestamp, when present and not empty.
std::optional<std::string_view> planned_timezone(const ColumnMapping& m) {
  if (m.arrow_data_type->id() != T::TIMESTAMP) return std::nullopt;
  const auto& tz = static_cast<const arrow::TimestampType&>(*m.arrow_data_type).timezone();
  if (tz.empty()) return std::nullopt;
  // The view points into the Arrow type held by the mapping, so it must not be used after the
  // mapping is gone.
  return std::string_view(tz);
}

// Only tests that the zone text can be parsed and drops the result. Types without a zone, and
// those that are not timestamps, pass.
std::expected<void, MssqlWriteError> check_timezone(const ColumnMapping& m, std::size_t row) {
  if (auto tz = planned_timezone(m)) {
    if (auto parsed = parse_arrow_timezone(*tz, CellSite{m, row}); !parsed) return std::unexpected(std::move(parsed.error()));
  }
  return {};
}

// This and the next two tests compare enumerator positions, so they rely on the declaration order
// of TemporalConversion. Putting an unrelated enumerator inside one of the ranges would make it
// accepted here.
bool is_time_conversion(TemporalConversion c) {
  return c >= TemporalConversion::Time32SecondToTime && c <= TemporalConversion::Time64NanosecondToTime;
}
bool is_datetime2_conversion(TemporalConversion c) {
  // Date64 is tested on its own because it lies outside the timestamp range. That range runs from
  // the variants without a zone through to those with one.
  return c == TemporalConversion::Date64ToDateTime2 ||
         (c >= TemporalConversion::TimestampSecondToDateTime2 && c <= TemporalConversion::TimestampNanosecondTzToDateTime2);
}
bool is_datetimeoffset_conversion(TemporalConversion c) {
  // The range has no upper end, so any enumerator declared after this one counts as a
  // datetimeoffset conversion.
  return c >= TemporalConversion::TimestampSecondTzToDateTimeOffset;
}

// The NULL of the planned type, after the checks that hold for NULLs too.
Result convert_null(const ColumnMapping& m, std::size_t row) {
  const S kind = planned_kind(m.mssql_type.kind);
  // Makes a NULL pass the same mapping and timezone checks as a value, so an unusable plan or zone
  // is reported even when the column holds nothing but NULLs.
  auto temporal_check = [&](bool (*accepts)(TemporalConversion), std::string_view what) -> std::expected<void, MssqlWriteError> {
    auto c = select_temporal_conversion(m, row);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!accepts(*c)) {
      return fail(m, row, DiagnosticCode::ValueConversionUnsupported,
                  std::format("planned temporal mapping {} is not a {} conversion", conversion_name(*c), what));
    }
    return check_timezone(m, row);
  };
  switch (m.mssql_type.kind) {
    case SqlTypeKind::Decimal: {
      const auto id = m.arrow_data_type->id();
      bool ok = id == T::DECIMAL32 || id == T::DECIMAL64 || id == T::DECIMAL128 || id == T::DECIMAL256;
      // UInt64 reaches a decimal column only through its own policy, so the selected conversion
      // decides, not the type id alone.
      if (id == T::UINT64) {
        auto u = select_uint64_conversion(m, row);
        if (!u) return std::unexpected(std::move(u.error()));
        ok = *u == UInt64Conversion::Decimal20_0;
      }
      if (!ok) {
        return fail(m, row, DiagnosticCode::ValueConversionUnsupported,
                    std::format("planned SQL Server type {} is not supported yet", render_sql_server_type(m.mssql_type)));
      }
      break;
    }
    case SqlTypeKind::Time:
      if (auto ok = temporal_check(is_time_conversion, "time"); !ok) return std::unexpected(std::move(ok.error()));
      break;
    case SqlTypeKind::DateTime2:
      if (auto ok = temporal_check(is_datetime2_conversion, "datetime2"); !ok) return std::unexpected(std::move(ok.error()));
      break;
    case SqlTypeKind::DateTimeOffset:
      if (auto ok = temporal_check(is_datetimeoffset_conversion, "datetimeoffset"); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      break;
    default: break;
  }
  SqlServerCellValue out = SqlServerCellValue::null_of(kind);
  // A decimal NULL still carries the planned scale. A negative one becomes 0, since the cell's
  // scale is unsigned and the cast would turn -1 into 255.
  if (kind == S::Decimal) out.scale = m.mssql_type.scale < 0 ? 0 : static_cast<std::uint8_t>(m.mssql_type.scale);
  return out;
}

Result convert_primitive_cell(const ColumnMapping& m, const ArrowCellValue& v, std::size_t row) {
  using C = PrimitiveConversion;
  auto selected = select_primitive_conversion(m, row);
  // The selection's own error is dropped here. An empty result skips the switch and is reported at
  // the end as a mismatch that shows None as the conversion.
  const std::optional<C> c = selected ? std::optional(*selected) : std::nullopt;
  // SQL Server's real and float cannot store NaN or infinities, so these are refused per cell.
  auto finite = [&](S kind, double f, std::string text) -> Result {
    if (!std::isfinite(f)) {
      return fail(m, row, DiagnosticCode::NonFiniteFloat,
                  std::format("non-finite floating point value {} is not supported", text));
    }
    return floating(kind, f);
  };
  // The callers below build this text before finite tests the value, so it also runs for ordinary
  // numbers: 1.5 yields "inf" here, which is then left unused.
  auto nonfinite_text = [](double f) { return std::isnan(f) ? std::string("NaN") : std::string(f < 0 ? "-inf" : "inf"); };
  if (c) {
    // A value is converted only if its payload kind and the planned conversion agree. Each case
    // breaks out on disagreement, so that all such pairs share the mismatch error below.
    switch (v.kind) {
      case K::Boolean: if (*c == C::BooleanToBit) return integer(S::Bit, static_cast<std::int64_t>(v.u)); break;
      case K::UInt8: if (*c == C::UInt8ToTinyInt) return integer(S::TinyInt, static_cast<std::int64_t>(v.u)); break;
      case K::Int8: if (*c == C::Int8ToSmallInt) return integer(S::SmallInt, v.i); break;
      case K::Int16: if (*c == C::Int16ToSmallInt) return integer(S::SmallInt, v.i); break;
      case K::Int32: if (*c == C::Int32ToInt) return integer(S::Int, v.i); break;
      case K::UInt16: if (*c == C::UInt16ToInt) return integer(S::Int, static_cast<std::int64_t>(v.u)); break;
      case K::Int64: if (*c == C::Int64ToBigInt) return integer(S::BigInt, v.i); break;
      case K::UInt32: if (*c == C::UInt32ToBigInt) return integer(S::BigInt, static_cast<std::int64_t>(v.u)); break;
      case K::UInt64:
        if (*c == C::UInt64ToCheckedBigInt) {
          // The comparison is made unsigned, before the cast. 9223372036854775807 passes, while
          // 9223372036854775808 is refused instead of turning negative.
          if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(m, row, DiagnosticCode::IntegerOutOfRange,
                        std::format("Arrow UInt64 value {} does not fit planned SQL Server bigint", v.u));
          }
          return integer(S::BigInt, static_cast<std::int64_t>(v.u));
        }
        break;
      case K::Float16: if (*c == C::Float16ToReal) return finite(S::Real, v.f, nonfinite_text(v.f)); break;
      case K::Float32: if (*c == C::Float32ToReal) return finite(S::Real, v.f, nonfinite_text(v.f)); break;
      case K::Float64: if (*c == C::Float64ToFloat) return finite(S::Float, v.f, nonfinite_text(v.f)); break;
      default: break;
    }
  }
  const std::string conv = c ? std::format("Some({})", conversion_name(*c)) : std::string("None");
  return fail(m, row, DiagnosticCode::ValueTypeMismatch,
              std::format("Arrow primitive payload does not match planned primitive conversion: {}",
                          pair_text(conv, debug_text(v))));
}

// Compares the unscaled integer with the largest number of the planned digit count. For precision
// 5 the limit is 10^5 - 1 = 99999, so 99999 and -99999 pass and 100000 is refused. The scale plays
// no part in the test and is only passed on.
Result precision_checked(const ColumnMapping& m, std::size_t row, int128 value, std::uint8_t precision, std::uint8_t scale) {
  static constexpr auto kPowers = [] {
    // The table ends at 10^38, the largest power of ten a signed 128-bit integer can hold. One
    // more entry would overflow, which a constant expression does not allow.
    std::array<int128, 39> p{};
    p[0] = 1;
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
    return p;
  }();
  // A precision above 38 uses the last entry, which keeps the index inside the table.
  const int128 limit = kPowers[precision < 38 ? precision : 38] - 1;
  if (value > limit || value < -limit) {
    return fail(m, row, DiagnosticCode::DecimalOutOfRange,
                std::format("decimal value {} does not fit planned precision {}", int128_text(value), precision));
  }
  return decimal(value, scale);
}

std::expected<std::uint8_t, MssqlWriteError> checked_decimal_scale(const ColumnMapping& m, std::size_t row) {
  if (m.mssql_type.kind != SqlTypeKind::Decimal) {
    return fail(m, row, DiagnosticCode::ValueTypeMismatch, "planned SQL Server type is not decimal");
  }
  // Widened to int, so the range test and the message work on a plain number.
  const int s = m.mssql_type.scale;
  if (s < 0 || s > 38) {
    return fail(m, row, DiagnosticCode::DecimalOutOfRange,
                std::format("planned SQL Server decimal scale {} cannot be represented by Varnix Numeric", s));
  }
  return static_cast<std::uint8_t>(s);
}

Result convert_decimal_cell(const ColumnMapping& m, const ArrowCellValue& v, std::size_t row) {
  // UInt64 is handled apart because it is no Arrow decimal type and has no scale of its own. It
  // goes through select_uint64_conversion and is then treated as a decimal of scale 0.
  if (m.arrow_data_type->id() == T::UINT64) {
    auto s = checked_decimal_scale(m, row);
    if (!s) return std::unexpected(std::move(s.error()));
    auto u = select_uint64_conversion(m, row);
    if (!u) return std::unexpected(std::move(u.error()));
    if (*u != UInt64Conversion::Decimal20_0) {
      return fail(m, row, DiagnosticCode::ValueTypeMismatch, "planned UInt64 conversion is not decimal(20,0)");
    }
    // The integer is sent unscaled, so any other planned scale would change its value: 500 at
    // scale 2 would read as 5.00.
    if (*s != 0) {
      return fail(m, row, DiagnosticCode::SchemaMismatch,
                  std::format("planned SQL Server decimal scale {} is incompatible with Arrow decimal scale 0", *s));
    }
    if (v.kind != K::UInt64) {
      return fail(m, row, DiagnosticCode::ValueTypeMismatch,
                  std::format("expected Arrow decimal-compatible payload, got {}", debug_text(v)));
    }
    // The widening to 128 bits is lossless. The planned precision still applies, and with 20
    // digits the whole UInt64 range fits.
    return precision_checked(m, row, static_cast<int128>(v.u), m.mssql_type.precision, 0);
  }
  auto c = select_decimal_conversion(m, row);
  if (!c) return std::unexpected(std::move(c.error()));
  using DK = DecimalConversion::Kind;
  int128 value = 0;
  bool matches = false;
  // Each case records whether the payload agrees with the selected conversion. The value is used
  // only once matches has been tested after the switch.
  switch (v.kind) {
    case K::Decimal32: matches = c->kind == DK::Decimal32; value = v.i; break;
    case K::Decimal64: matches = c->kind == DK::Decimal64; value = v.i; break;
    case K::Decimal128: matches = c->kind == DK::Decimal128; value = v.d128; break;
    case K::Decimal256: {
      matches = c->kind == DK::Decimal256CheckedDowncast;
      // Leaving before the words are examined makes a wrong plan show up as a type mismatch and
      // not as a range error.
      if (!matches) break;
      const auto& w = v.d256.words;
      // The words run from least to most significant. The value fits 128 bits only if the upper
      // two words merely repeat its sign, bit 63 of w[1]. For -1 all words are all ones, which
      // passes; for 2^127 that bit is set while the upper words are zero, so it is refused.
      const std::uint64_t sign = (w[1] >> 63) != 0 ? ~std::uint64_t{0} : 0;
      if (w[2] != sign || w[3] != sign) {
        return fail(m, row, DiagnosticCode::DecimalOutOfRange,
                    "Arrow Decimal256 value does not fit runtime i128 decimal representation");
      }
      // The halves are joined as unsigned, where shifting the high word is well defined for any
      // bit pattern, and only then read as signed.
      value = static_cast<int128>((static_cast<tds::uint128>(w[1]) << 64) | w[0]);
      break;
    }
    default: break;
  }
  if (!matches) {
    return fail(m, row, DiagnosticCode::ValueTypeMismatch,
                std::format("expected Arrow decimal-compatible payload, got {}", pair_text(debug_text(v), debug_text(*c))));
  }
  // Carries out on the value what plan_decimal_type did to the type. With scale -2 the factor is
  // 100, so a stored 123 becomes 12300.
  if (c->arrow_scale < 0) {
    int128 factor = 1;
    for (int k = 0; k < -c->arrow_scale; ++k) {
      // 10^38 still fits but 10^39 does not, so a scale of -39 or lower fails here. The factor
      // does not depend on the value, so even a zero is refused at such a scale.
      if (__builtin_mul_overflow(factor, static_cast<int128>(10), &factor)) {
        return fail(m, row, DiagnosticCode::DecimalOutOfRange,
                    std::format("negative decimal scale {} normalization factor overflows", c->arrow_scale));
      }
    }
    int128 scaled = 0;
    // Checked on its own, ahead of the precision test: a wrapped product could look small enough
    // to pass that test.
    if (__builtin_mul_overflow(value, factor, &scaled)) {
      return fail(m, row, DiagnosticCode::DecimalOutOfRange,
                  std::format("decimal value {} overflows while normalizing scale {}", int128_text(value), c->arrow_scale));
    }
    value = scaled;
  }
  // The precision test comes after the scaling, because the target precision includes the added
  // zeros.
  return precision_checked(m, row, value, c->target_precision, c->target_scale);
}

bool valid_utf8(std::string_view text) {
  // Arrow wants its UTF-8 support set up before the first validation. A static local runs this
  // once, even when several threads arrive together.
  static const bool initialized = [] {
    arrow::util::InitializeUTF8();  // the validator's tables
    return true;
  }();
  (void)initialized;
  return arrow::util::ValidateUTF8(text);
}

// UTF-16 code units of valid UTF-8 text: one per scalar, two for scalars above U+FFFF.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char b : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so each scalar counts once, at
    // its lead byte. Lead bytes from 0xF0 start four-byte sequences, which need a surrogate pair
    // and so count twice. The text "a€😀" gives 1 + 1 + 2 = 4 units from 8 bytes. Other input than
    // valid UTF-8 would give a meaningless count.
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

// Serves both nvarchar and varbinary. The text flag picks the expected conversion, the payload
// kind and the way length is measured.
Result convert_variable_cell(const ColumnMapping& m, const ArrowCellValue& v, std::size_t row, bool text) {
  auto c = select_variable_width_conversion(m, row);
  if (!c) return std::unexpected(std::move(c.error()));
  const auto wanted = text ? VariableWidthConversion::Kind::StringToNVarChar : VariableWidthConversion::Kind::BytesToVarBinary;
  if (c->kind != wanted) {
    return fail(m, row, DiagnosticCode::ValueConversionUnsupported,
                std::format("variable-width mapping {} is not supported by {} conversion", debug_text(*c),
                            text ? "nvarchar" : "varbinary"));
  }
  const Length& length = m.mssql_type.length;
  if (text) {
    if (v.kind != K::Utf8) {
      return fail(m, row, DiagnosticCode::ValueTypeMismatch, std::format("expected Arrow UTF-8 payload, got {}", debug_text(v)));
    }
    // Arrow does not guarantee valid UTF-8; corrupted text is never sent.
    if (!valid_utf8(v.bytes)) {
      return fail(m, row, DiagnosticCode::ValueTypeMismatch, "string value is not valid UTF-8");
    }
    // The limit is in UTF-16 code units, so neither bytes nor characters will do: in nvarchar(1),
    // "€" with its 3 bytes fits, but a single "😀" does not. Too long a value is refused, never
    // cut. For max columns the count is skipped.
    if (!length.is_max) {
      const std::size_t units = utf16_units(v.bytes);
      if (units > length.n) {
        return fail(m, row, DiagnosticCode::ValueTooLong,
                    std::format("string value has {} UTF-16 code unit(s), exceeding planned {}", units,
                                render_sql_server_type(m.mssql_type)));
      }
    }
    // The cell is given the UTF-8 bytes as they are; UTF-16 matters here only for the length.
    return borrowed(S::NVarChar, v.bytes);
  }
  if (v.kind != K::Binary) {
    return fail(m, row, DiagnosticCode::ValueTypeMismatch, std::format("expected Arrow binary payload, got {}", debug_text(v)));
  }
  // Here the limit is in plain bytes, and a value of exactly n bytes still fits.
  if (!length.is_max && v.bytes.size() > length.n) {
    return fail(m, row, DiagnosticCode::ValueTooLong,
                std::format("binary value has {} byte(s), exceeding planned {}", v.bytes.size(),
                            render_sql_server_type(m.mssql_type)));
  }
  return borrowed(S::Binary, v.bytes);
}

Result convert_binary_cell(const ColumnMapping& m, const ArrowCellValue& v, std::size_t row) {
  auto c = select_fixed_size_binary_conversion(m, row);
  if (!c) return std::unexpected(std::move(c.error()));
  if (v.kind != K::Binary) {
    return fail(m, row, DiagnosticCode::ValueTypeMismatch, std::format("expected Arrow binary payload, got {}", debug_text(v)));
  }
  const std::size_t n = m.mssql_type.binary_length;
  // The length must match exactly, not just stay within n, because SQL Server pads shorter
  // binary(n) values with zero bytes and the stored value would then differ from the Arrow one.
  if (v.bytes.size() != n) {
    return fail(m, row, DiagnosticCode::ValueTypeMismatch,
                std::format("binary value has {} byte(s), but planned {} requires exactly {}", v.bytes.size(),
                            render_sql_server_type(m.mssql_type), n));
  }
  return borrowed(S::Binary, v.bytes);
}

Result convert_date_cell(const ColumnMapping& m, const ArrowCellValue& v, std::size_t row) {
  auto c = select_temporal_conversion(m, row);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != TemporalConversion::Date32ToDate || v.kind != K::Date32) {
    return fail(m, row, DiagnosticCode::ValueTypeMismatch,
                std::format("expected Arrow Date32 payload, got {}", pair_text(debug_text(v), std::string(conversion_name(*c)))));
  }
  // Moves the day count from the Unix epoch to the day numbering of tds::Date. The range is tested
  // while the number is signed, since a day below 0 would wrap to a large one in the cast to
  // uint32.
  const std::int64_t day = v.i + kUnixEpochDay;
  if (day < 0 || day > kMaxDayNumber) {
    return fail(m, row, DiagnosticCode::TimestampOutOfRange,
                std::format("Arrow Date32 day offset {} is outside SQL Server date range", v.i));
  }
  tds::DateTimeOffset t;
  t.datetime2.date = tds::Date{static_cast<std::uint32_t>(day)};
  return temporal(S::Date, t);
}

// Wraps the outcome of a time helper as a cell and passes its error through unchanged. The date
// part stays at its default.
Result from_time(std::expected<tds::Time, MssqlWriteError> t) {
  if (!t) return std::unexpected(std::move(t.error()));
  tds::DateTimeOffset out;
  out.datetime2.time = *t;
  return temporal(S::Time, out);
}

// Payload unit and planned conversion must name the same unit, so seconds are never read as
// milliseconds. Only the nanosecond branch hands on the policy, as the other units fit time's 100
// ns steps exactly.
Result convert_time_cell(const ColumnMapping& m, NanosecondPolicy policy, const ArrowCellValue& v, std::size_t row) {
  using C = TemporalConversion;
  auto c = select_temporal_conversion(m, row);
  if (!c) return std::unexpected(std::move(c.error()));
  const CellSite at{m, row};
  if (v.kind == K::Time32Second && *c == C::Time32SecondToTime) return from_time(time32_seconds_to_time(static_cast<std::int32_t>(v.i), at));
  if (v.kind == K::Time32Millisecond && *c == C::Time32MillisecondToTime) {
    return from_time(time32_millis_to_time(static_cast<std::int32_t>(v.i), at));
  }
  if (v.kind == K::Time64Microsecond && *c == C::Time64MicrosecondToTime) return from_time(time64_micros_to_time(v.i, at));
  if (v.kind == K::Time64Nanosecond && *c == C::Time64NanosecondToTime) return from_time(time64_nanos_to_time(v.i, policy, at));
  return fail(m, row, DiagnosticCode::ValueTypeMismatch,
              std::format("expected Arrow time-only payload planned as time, got {}",
                          pair_text(debug_text(v), std::string(conversion_name(*c)))));
}

// Gives no unit for payloads that are not timestamps, which lets both callers fall through to
// their mismatch error.
std::optional<arrow::TimeUnit::type> timestamp_unit_of(K kind) {
  switch (kind) {
    case K::TimestampSecond: return arrow::TimeUnit::SECOND;
    case K::TimestampMillisecond: return arrow::TimeUnit::MILLI;
    case K::TimestampMicrosecond: return arrow::TimeUnit::MICRO;
    case K::TimestampNanosecond: return arrow::TimeUnit::NANO;
    default: return std::nullopt;
  }
}

Result convert_datetime2_cell(const ColumnMapping& m, NanosecondPolicy policy, const ArrowCellValue& v, std::size_t row) {
  using C = TemporalConversion;
  auto c = select_temporal_conversion(m, row);
  if (!c) return std::unexpected(std::move(c.error()));
  if (v.kind == K::Date64 && *c == C::Date64ToDateTime2) {
    constexpr std::int64_t ms_per_day = 86'400'000;
    std::int64_t days = v.i / ms_per_day;
    // Division rounds toward zero, so times before 1970 need one day less to keep the time of day
    // positive. For -1 ms, days goes from 0 to -1 and ms_of_day is -1 + 86400000 = 86399999, the
    // last millisecond of 1969-12-31. An exact midnight has remainder 0 and is not shifted.
    if (v.i % ms_per_day < 0) --days;
    const std::int64_t ms_of_day = v.i - days * ms_per_day;
    const std::int64_t day = days + kUnixEpochDay;
    if (day < 0 || day > kMaxDayNumber) {
      return fail(m, row, DiagnosticCode::TimestampOutOfRange,
                  std::format("Arrow Date64 millisecond value {} is outside SQL Server datetime2 range", v.i));
    }
    tds::DateTimeOffset t;
    // The time is a count of milliseconds since midnight, and the 3 states that scale.
    t.datetime2 = tds::DateTime2{tds::Date{static_cast<std::uint32_t>(day)}, tds::Time{static_cast<std::uint64_t>(ms_of_day), 3}};
    return temporal(S::DateTime2, t);
  }
  if (auto unit = timestamp_unit_of(v.kind)) {
    const int u = static_cast<int>(*unit);
    // Adds Arrow's unit number, 0 for seconds up to 3 for nanoseconds, to the first enumerator of
    // each group. The enumerators must therefore follow one another in unit order; microseconds,
    // for instance, must be two places after seconds.
    if (*c == static_cast<C>(static_cast<int>(C::TimestampSecondToDateTime2) + u) ||
        *c == static_cast<C>(static_cast<int>(C::TimestampSecondTzToDateTime2) + u)) {
      // Arrow keeps timestamps with a zone as UTC instants, so the zone is only checked for being
      // readable before the conversion.
      if (auto ok = check_timezone(m, row); !ok) return std::unexpected(std::move(ok.error()));
      auto dt = timestamp_to_datetime2(*unit, v.i, policy, CellSite{m, row});
      if (!dt) return std::unexpected(std::move(dt.error()));
      tds::DateTimeOffset t;
      t.datetime2 = *dt;
      return temporal(S::DateTime2, t);
    }
  }
  return fail(m, row, DiagnosticCode::ValueTypeMismatch,
              std::format("expected Arrow Date64 or timestamp payload planned as datetime2, got {}",
                          pair_text(debug_text(v), std::string(conversion_name(*c)))));
}

Result timestamp_to_datetimeoffset(const ColumnMapping& m, NanosecondPolicy policy, std::size_t row, const ArrowCellValue& v) {
  using C = TemporalConversion;
  auto c = select_temporal_conversion(m, row);
  if (!c) return std::unexpected(std::move(c.error()));
  const auto tz = planned_timezone(m);
  // Both a timestamp payload and a zone are needed. Without a zone there is nothing to take an
  // offset from, and the call ends in the mismatch error.
  if (auto unit = timestamp_unit_of(v.kind); unit && tz) {
    if (*c == static_cast<C>(static_cast<int>(C::TimestampSecondTzToDateTimeOffset) + static_cast<int>(*unit))) {
      // Unlike the datetime2 path, the zone text goes into the conversion itself, because the
      // offset becomes part of the stored value.
      auto dto = tz_timestamp_to_offset_parts(*unit, v.i, *tz, policy, CellSite{m, row});
      if (!dto) return std::unexpected(std::move(dto.error()));
      return temporal(S::DateTimeOffset, *dto);
    }
  }
  const std::string tz_text = tz ? "Some(" + tds::debug_quote(*tz) + ")" : std::string("None");
  return fail(m, row, DiagnosticCode::ValueTypeMismatch,
              std::format("expected timezone-aware Arrow timestamp payload planned as datetimeoffset, got ({}, {}, {})",
                          debug_text(v), conversion_name(*c), tz_text));
}

}  // namespace

// Entry point for one cell: NULLs are settled first, then the planned SQL Server type, not the
// payload, picks the converter. Each converter then checks that the payload fits the plan. The
// nanosecond policy reaches only the time, datetime2 and datetimeoffset converters.
std::expected<SqlServerCellValue, MssqlWriteError> convert_cell_value(const ColumnMapping& m, NanosecondPolicy policy,
                                                                      const ArrowCellValue& value, std::size_t row) {
  if (value.kind == K::Null) {
    // Tested ahead of the mapping checks in convert_null, so a NULL in a NOT NULL column gets this
    // error even if its plan is unusable too.
    if (!m.mssql_nullable) {
      return fail(m, row, DiagnosticCode::NullInNonNullableColumn, "null value in non-nullable planned column");
    }
    return convert_null(m, row);
  }
  switch (m.mssql_type.kind) {
    case SqlTypeKind::Bit:
    case SqlTypeKind::TinyInt:
    case SqlTypeKind::SmallInt:
    case SqlTypeKind::Int:
    case SqlTypeKind::BigInt:
    case SqlTypeKind::Real:
    case SqlTypeKind::Float: return convert_primitive_cell(m, value, row);
    case SqlTypeKind::NVarChar: return convert_variable_cell(m, value, row, true);
    case SqlTypeKind::VarBinary: return convert_variable_cell(m, value, row, false);
    case SqlTypeKind::Binary: return convert_binary_cell(m, value, row);
    case SqlTypeKind::Decimal: return convert_decimal_cell(m, value, row);
    case SqlTypeKind::Date: return convert_date_cell(m, value, row);
    case SqlTypeKind::Time: return convert_time_cell(m, policy, value, row);
    case SqlTypeKind::DateTime2: return convert_datetime2_cell(m, policy, value, row);
    case SqlTypeKind::DateTimeOffset: return timestamp_to_datetimeoffset(m, policy, row, value);
  }
  // The switch has no default and each case returns, so this is reached only for a kind that has
  // no case above.
  return fail(m, row, DiagnosticCode::ValueConversionUnsupported,
              std::format("planned SQL Server type {} is not supported yet", render_sql_server_type(m.mssql_type)));
}

}  // namespace quorvel::arrow_mssql
