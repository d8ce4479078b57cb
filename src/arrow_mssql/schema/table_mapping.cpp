/*
 * Turns a list of Arrow fields into planned SQL Server columns and renders such a plan as a CREATE
 * TABLE statement. plan_table_mapping walks the fields in order, checks each name, then asks
 * plan_arrow_field_type for a type, which hands decimals on to plan_decimal_type. Only declared
 * types and policy options are seen here, never cell values, so a choice that hangs on the data is
 * either refused or left to the checks made when cells are converted. Refusals are collected per
 * field, and a single one fails the whole plan. No state is kept between calls.
 */
#include "arrow_mssql/schema/table_mapping.hpp"

#include <format>

#include <arrow/type.h>

#include "arrow_mssql/arrow_type_text.hpp"

namespace quorvel::arrow_mssql {
namespace {

// SQL Server's binary(n) stops at 8000 bytes. A wider fixed-size field is refused, not moved to
// varbinary(max).
constexpr std::size_t kMaxBinaryLength = 8000;
// The refusal messages for decimals spell out 38 as text, so they do not follow a change made
// here.
constexpr std::int32_t kMaxDecimalPrecision = 38;

// Ties the finding to its field by name and position, so that fields sharing a name can still be
// told apart.
Diagnostic refusal(DiagnosticCode code, std::string message, std::size_t index, const arrow::Field& field) {
  return with_field(error_diagnostic(code, std::move(message)), FieldRef{field.name(), index});
}

Diagnostic unsupported(std::string_view kind, std::size_t index, const arrow::Field& field) {
  return refusal(DiagnosticCode::UnsupportedArrowType,
                 std::format("{} Arrow type {} is not supported for Arrow-to-MSSQL planning", kind,
                             arrow_type_text(*field.type())),
                 index, field);
}

// The cast is unchecked, so the caller must already know that the type id is TIMESTAMP. Arrow
// marks a timestamp without a zone by an empty string.
bool has_timezone(const arrow::DataType& type) {
  return !static_cast<const arrow::TimestampType&>(type).timezone().empty();
}

}  // namespace

std::expected<PlannedSqlServerType, Diagnostic> plan_decimal_type(std::int32_t p, std::int32_t s, DecimalPolicy policy,
                                                                  std::size_t index, const arrow::Field& field) {
  using R = std::expected<PlannedSqlServerType, Diagnostic>;
  auto out_of_range = [&](std::string message) -> R {
    return std::unexpected(refusal(DiagnosticCode::DecimalOutOfRange, std::move(message), index, field));
  };
  if (p <= 0) return out_of_range("decimal precision must be at least 1 for SQL Server");
  // Arrow keeps the scale as an unchecked 32-bit number; the rules below refuse every scale that would
  // not fit 8 bits, so nothing is ever narrowed.
  if (s >= 0) {
    if (p > kMaxDecimalPrecision) {
      return out_of_range(std::format("decimal precision {} exceeds SQL Server maximum precision 38", p));
    }
    // SQL Server needs 0 <= scale <= precision, while Arrow also allows more scale than digits.
    // Precision 5 with scale 7, where 12345 stands for 0.0012345, is therefore refused.
    if (s > p) return out_of_range(std::format("decimal scale {} cannot exceed precision {}", s, p));
    return PlannedSqlServerType::decimal(static_cast<std::uint8_t>(p), static_cast<std::int8_t>(s));
  }
  // The policy is asked before any range check, so under RejectNegativeScale a negative scale is
  // reported as a policy matter even when the precision would be too large as well.
  if (policy == DecimalPolicy::RejectNegativeScale) {
    return std::unexpected(refusal(DiagnosticCode::ProfileDependentConversion,
                                   "negative decimal scale requires DecimalPolicy::NormalizeNegativeScale", index, field));
  }
  // A scale of -2 means two zeros follow the stored digits, so precision 5 becomes 5 - (-2) = 7
  // digits at scale 0. The subtraction runs in 64 bits because a scale near the 32-bit minimum
  // would overflow in 32.
  const std::int64_t normalized = static_cast<std::int64_t>(p) - s;
  // Both this test and the next give DecimalOutOfRange and differ only in the message: a
  // normalized precision of 300 stops here, one of 40 at the limit of 38.
  if (p > 255 || normalized > 255) return out_of_range("normalized decimal precision overflows u8");
  if (normalized > kMaxDecimalPrecision) {
    return out_of_range(std::format("decimal precision {} exceeds SQL Server maximum precision 38", normalized));
  }
  return PlannedSqlServerType::decimal(static_cast<std::uint8_t>(normalized), 0);
}

std::expected<PlannedSqlServerType, Diagnostic> plan_arrow_field_type(std::size_t index, const arrow::Field& field,
                                                                      const SchemaPolicyOptions& policies) {
  using T = arrow::Type;
  using P = PlannedSqlServerType;
  const arrow::DataType& type = *field.type();
  auto refuse = [&](DiagnosticCode code, std::string message) {
    return std::unexpected(refusal(code, std::move(message), index, field));
  };
  switch (type.id()) {
    case T::BOOL: return P::bit();
    // SQL Server's tinyint is unsigned, 0 to 255, so a signed 8-bit value such as -1 needs
    // smallint.
    case T::INT8:
    case T::INT16: return P::smallint();
    case T::UINT8: return P::tinyint();
    case T::INT32:
    // Unsigned types take the next wider signed type: 65535 is too large for smallint, and
    // likewise the UINT32 maximum 4294967295 is too large for int.
    case T::UINT16: return P::int_();
    case T::INT64:
    case T::UINT32: return P::bigint();
    case T::UINT64:
      // No SQL Server integer type holds the full range. The maximum, 18446744073709551615, has 20
      // digits, hence decimal(20,0); with CheckedBigInt the plan succeeds and
      // convert_primitive_cell refuses single values above the bigint maximum.
      switch (policies.uint64_policy) {
        case UInt64Policy::Decimal20_0: return P::decimal(20, 0);
        case UInt64Policy::CheckedBigInt: return P::bigint();
        case UInt64Policy::Reject:
          return refuse(DiagnosticCode::ProfileDependentConversion,
                        "UInt64 requires UInt64Policy::Decimal20_0 or UInt64Policy::CheckedBigInt");
      }
      break;
    case T::HALF_FLOAT:
    case T::FLOAT: return P::real();
    case T::DOUBLE: return P::float_(53);
    case T::TIMESTAMP:
      // Scale 7, steps of 100 ns, is used whatever the Arrow unit is. It is exact down to
      // microseconds; finer nanosecond values are subject to the NanosecondPolicy at cell
      // conversion.
      if (!has_timezone(type)) return P::datetime2(7);
      switch (policies.timezone_policy) {
        case TimezonePolicy::DateTimeOffset: return P::datetimeoffset(7);
        case TimezonePolicy::NormalizeUtcDateTime2: return P::datetime2(7);
        case TimezonePolicy::Reject:
          return refuse(DiagnosticCode::ProfileDependentConversion,
                        "timezone-aware timestamps require TimezonePolicy::DateTimeOffset or "
                        "TimezonePolicy::NormalizeUtcDateTime2");
      }
      break;
    case T::DATE32: return P::date();
    case T::DATE64:
      // Three fractional digits match Date64's millisecond unit exactly, so a time of day in the
      // value survives.
      if (policies.date64_policy == Date64Policy::TimestampDateTime2) return P::datetime2(3);
      return refuse(DiagnosticCode::ObservedDataRequired,
                    "Date64 requires observed values to verify every value is midnight");
    case T::TIME32:
      // The scale is the number of decimal digits of the unit. Arrow defines Time32 for seconds
      // and milliseconds only, so another unit is refused.
      switch (static_cast<const arrow::Time32Type&>(type).unit()) {
        case arrow::TimeUnit::SECOND: return P::time(0);
        case arrow::TimeUnit::MILLI: return P::time(3);
        default: return std::unexpected(unsupported("time-only", index, field));
      }
    case T::TIME64:
      switch (static_cast<const arrow::Time64Type&>(type).unit()) {
        case arrow::TimeUnit::MICRO: return P::time(6);
        // time(7) is the finest SQL Server offers, so the last two digits of a nanosecond value
        // have no place in it.
        case arrow::TimeUnit::NANO: return P::time(7);
        default: return std::unexpected(unsupported("time-only", index, field));
      }
    case T::BINARY:
    case T::LARGE_BINARY:
    case T::BINARY_VIEW:
      switch (policies.binary_policy.kind) {
        case BinaryPolicy::Kind::VarBinaryMax: return P::varbinary(Length::max());
        case BinaryPolicy::Kind::VarBinary: return P::varbinary(Length::bounded(policies.binary_policy.length));
        case BinaryPolicy::Kind::ObservedVarBinary:
          return refuse(DiagnosticCode::ObservedDataRequired, "ObservedVarBinary requires observed values or statistics");
      }
      break;
    case T::FIXED_SIZE_BINARY: {
      const std::int32_t w = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
      // The sign is tested before the cast to size_t below, which would turn -1 into a huge
      // length.
      if (w < 0) return refuse(DiagnosticCode::UnsupportedArrowType, "fixed-size binary length must be non-negative");
      if (w == 0 || static_cast<std::size_t>(w) > kMaxBinaryLength) {
        return refuse(DiagnosticCode::UnsupportedArrowType,
                      std::format("fixed-size binary length {} is outside SQL Server binary(n) range 1..={}", w,
                                  kMaxBinaryLength));
      }
      return P::binary(static_cast<std::size_t>(w));
    }
    case T::STRING:
    case T::LARGE_STRING:
    case T::STRING_VIEW:
      switch (policies.string_policy.kind) {
        case StringPolicy::Kind::NVarCharMax: return P::nvarchar(Length::max());
        // The length counts UTF-16 code units, not characters or UTF-8 bytes;
        // convert_variable_cell measures each value that way.
        case StringPolicy::Kind::NVarChar: return P::nvarchar(Length::bounded(policies.string_policy.length));
        case StringPolicy::Kind::ObservedNVarChar:
          return refuse(DiagnosticCode::ObservedDataRequired, "ObservedNVarChar requires observed values or statistics");
      }
      break;
    case T::DECIMAL32:
    case T::DECIMAL64:
    case T::DECIMAL128: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return plan_decimal_type(d.precision(), d.scale(), policies.decimal_policy, index, field);
    }
    case T::DECIMAL256: {
      // Allowing the downcast does not widen the target: precision is still held to 38 by
      // plan_decimal_type, so a Decimal256 of precision 50 and scale 0 is refused in either case.
      if (policies.decimal256_policy == Decimal256Policy::Reject) {
        return refuse(DiagnosticCode::ProfileDependentConversion, "Decimal256 requires Decimal256Policy::CheckedDowncast");
      }
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return plan_decimal_type(d.precision(), d.scale(), policies.decimal_policy, index, field);
    }
    case T::NA: return std::unexpected(unsupported("null", index, field));
    case T::DURATION: return std::unexpected(unsupported("duration", index, field));
    case T::INTERVAL_MONTHS:
    case T::INTERVAL_DAY_TIME:
    case T::INTERVAL_MONTH_DAY_NANO: return std::unexpected(unsupported("interval", index, field));
    case T::DICTIONARY:
    case T::RUN_END_ENCODED: return std::unexpected(unsupported("encoded", index, field));
    case T::EXTENSION: return std::unexpected(unsupported("extension", index, field));
    default: break;
  }
  // Types without a case of their own, such as lists, structs and maps, end here.
  return std::unexpected(unsupported("nested", index, field));
}

std::expected<TableMapping, MssqlWriteError> plan_table_mapping(std::span<const std::shared_ptr<arrow::Field>> fields,
                                                                const SchemaPolicyOptions& policies) {
  TableMapping out;
  DiagnosticSet findings;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const arrow::Field& field = *fields[i];
    std::string name = field.name();
    // A field with a bad name is not planned any further, so each field adds at most one finding.
    if (auto ok = validate_identifier(name); !ok) {
      push(findings, with_field(error_diagnostic(DiagnosticCode::IdentifierInvalid, ok.error().display()),
                                FieldRef{name, i}));
      continue;
    }
    auto planned = plan_arrow_field_type(i, field, policies);
    if (!planned) {
      push(findings, std::move(planned.error()));
      continue;
    }
    // One name serves both sides, and nullability is copied unchanged. The index is the position
    // in the input.
    out.mappings.push_back(ColumnMapping{name, field.type(), i, field.nullable(), name, *planned, field.nullable()});
  }
  // Mappings already built for good fields are dropped here, so a caller never gets a table with
  // columns left out.
  if (has_errors(findings)) return std::unexpected(MssqlWriteError::Planning{std::move(findings)});
  out.diagnostics = std::move(findings.diagnostics);
  return out;
}

std::expected<TableMapping, MssqlWriteError> plan_table_mapping(const arrow::Schema& schema,
                                                                const SchemaPolicyOptions& policies) {
  return plan_table_mapping(std::span<const std::shared_ptr<arrow::Field>>(schema.fields()), policies);
}

// Column order follows the order of the mappings, and only their SQL Server side is used.
std::string create_table_sql(const TableName& name, std::span<const ColumnMapping> mappings) {
  std::vector<ColumnDefinition> columns;
  columns.reserve(mappings.size());
  for (const auto& m : mappings) columns.push_back(ColumnDefinition{m.mssql_name, m.mssql_type, m.mssql_nullable});
  return render_create_table(name, columns);
}

}  // namespace quorvel::arrow_mssql
