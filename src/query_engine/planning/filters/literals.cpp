/*
 * Converts constants in both directions between DuckDB values and Arrow scalars.
 * delta_literal_for_column starts from a column's Arrow type and accepts only a literal of the
 * engine type paired with it, while engine_value_from_scalar picks the engine type from the
 * scalar's own Arrow type. Both refuse rather than approximate, and report a refusal as null or
 * nullopt, which callers must check before use. They keep no state and put floats through the same
 * test.
 */
#include "query_engine/planning/filters/literals.hpp"

#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/util/decimal.h>

#include <cmath>
#include <duckdb.hpp>

namespace quorvel::query_engine {
namespace {

using duckdb::LogicalTypeId;

// Rejects NaN, both infinities and zero. Negative zero goes too, because -0.0 != 0.0 is false.
// FLOAT callers widen to double on the way in, which is exact, so a tiny non-zero float cannot
// turn into zero here.
bool usable_float(double v) { return std::isfinite(v) && v != 0.0; }

// Reads the unscaled integer of a DECIMAL value. DuckDB picks the storage size from the precision,
// so the read must follow the internal type: 12.34 is 1234 in an int16 as DECIMAL(4,2), but in an
// int64 as DECIMAL(10,2). The caller has to supply the scale.
arrow::Decimal128 decimal_of(const duckdb::Value& v) {
  switch (v.type().InternalType()) {
    case duckdb::PhysicalType::INT16: return arrow::Decimal128(v.GetValueUnsafe<int16_t>());
    case duckdb::PhysicalType::INT32: return arrow::Decimal128(v.GetValueUnsafe<int32_t>());
    case duckdb::PhysicalType::INT64: return arrow::Decimal128(v.GetValueUnsafe<int64_t>());
    // Precisions above 18 are stored as a 128-bit hugeint, whose signed upper and unsigned lower
    // halves match Decimal128's high and low arguments.
    default: {
      auto h = v.GetValueUnsafe<duckdb::hugeint_t>();
      return arrow::Decimal128(h.upper, h.lower);
    }
  }
}

}  // namespace

std::shared_ptr<arrow::Scalar> delta_literal_for_column(const duckdb::Value& literal, const arrow::DataType& column,
                                                        LiteralUse use) {
  if (literal.IsNull()) return nullptr;
  const auto id = literal.type().id();
  // GetValueUnsafe reads the stored field without converting it, so each case must compare the
  // literal's type id before it reads. An INTEGER 5 against an INT64 column therefore gives null,
  // although the number would fit.
  switch (column.id()) {
    case arrow::Type::BOOL:
      if (id != LogicalTypeId::BOOLEAN) return nullptr;
      return std::make_shared<arrow::BooleanScalar>(literal.GetValueUnsafe<bool>());
    case arrow::Type::INT8:
      if (id != LogicalTypeId::TINYINT) return nullptr;
      return std::make_shared<arrow::Int8Scalar>(literal.GetValueUnsafe<int8_t>());
    case arrow::Type::INT16:
      if (id != LogicalTypeId::SMALLINT) return nullptr;
      return std::make_shared<arrow::Int16Scalar>(literal.GetValueUnsafe<int16_t>());
    case arrow::Type::INT32:
      if (id != LogicalTypeId::INTEGER) return nullptr;
      return std::make_shared<arrow::Int32Scalar>(literal.GetValueUnsafe<int32_t>());
    case arrow::Type::INT64:
      if (id != LogicalTypeId::BIGINT) return nullptr;
      return std::make_shared<arrow::Int64Scalar>(literal.GetValueUnsafe<int64_t>());
    case arrow::Type::FLOAT: {
      if (id != LogicalTypeId::FLOAT) return nullptr;
      auto v = literal.GetValueUnsafe<float>();
      return usable_float(v) ? std::make_shared<arrow::FloatScalar>(v) : nullptr;
    }
    case arrow::Type::DOUBLE: {
      if (id != LogicalTypeId::DOUBLE) return nullptr;
      auto v = literal.GetValueUnsafe<double>();
      return usable_float(v) ? std::make_shared<arrow::DoubleScalar>(v) : nullptr;
    }
    case arrow::Type::STRING:
      if (id != LogicalTypeId::VARCHAR) return nullptr;
      return std::make_shared<arrow::StringScalar>(duckdb::StringValue::Get(literal));
    case arrow::Type::LARGE_STRING:
      if (id != LogicalTypeId::VARCHAR) return nullptr;
      return std::make_shared<arrow::LargeStringScalar>(duckdb::StringValue::Get(literal));
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::FIXED_SIZE_BINARY: {
      if (id != LogicalTypeId::BLOB) return nullptr;
      const auto& bytes = duckdb::StringValue::Get(literal);
      if (bytes.empty()) return nullptr;
      if (column.id() == arrow::Type::FIXED_SIZE_BINARY) {
        const auto& fixed = static_cast<const arrow::FixedSizeBinaryType&>(column);
        if (static_cast<int>(bytes.size()) != fixed.byte_width()) return nullptr;
        return std::make_shared<arrow::FixedSizeBinaryScalar>(arrow::Buffer::FromString(bytes),
                                                              arrow::fixed_size_binary(fixed.byte_width()));
      }
      if (column.id() == arrow::Type::LARGE_BINARY) return std::make_shared<arrow::LargeBinaryScalar>(bytes);
      return std::make_shared<arrow::BinaryScalar>(bytes);
    }
    case arrow::Type::DATE32:
      if (id != LogicalTypeId::DATE) return nullptr;
      return std::make_shared<arrow::Date32Scalar>(literal.GetValueUnsafe<duckdb::date_t>().days);
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(column);
      // The raw count is handed over below without rescaling, so both sides must use microseconds;
      // a column in milliseconds would read it as a time 1000 times too far from the epoch.
      if (ts.unit() != arrow::TimeUnit::MICRO) return nullptr;
      // A column with a time zone pairs only with TIMESTAMP_TZ, and one without only with
      // TIMESTAMP. Mixing them would treat a wall-clock time as an instant, or the reverse.
      const bool zoned = !ts.timezone().empty();
      if (zoned ? id != LogicalTypeId::TIMESTAMP_TZ : id != LogicalTypeId::TIMESTAMP) return nullptr;
      return std::make_shared<arrow::TimestampScalar>(literal.GetValueUnsafe<duckdb::timestamp_t>().value,
                                                      arrow::timestamp(arrow::TimeUnit::MICRO, ts.timezone()));
    }
    case arrow::Type::DECIMAL128: {
      const auto& dec = static_cast<const arrow::Decimal128Type&>(column);
      if (id != LogicalTypeId::DECIMAL || dec.scale() < 0) return nullptr;
      // The unscaled integer is passed on as it is, so the scales must agree: 12.34 at scale 2 is
      // 1234, which a column of scale 3 would read as 1.234. The precision must match too, so
      // DECIMAL(9,2) against decimal128(10,2) gives null.
      if (duckdb::DecimalType::GetWidth(literal.type()) != dec.precision() ||
          duckdb::DecimalType::GetScale(literal.type()) != dec.scale()) {
        return nullptr;
      }
      return std::make_shared<arrow::Decimal128Scalar>(decimal_of(literal), arrow::decimal128(dec.precision(), dec.scale()));
    }
    default:
      (void)use;
      return nullptr;
  }
}

std::optional<duckdb::Value> engine_value_from_scalar(const arrow::Scalar& scalar) {
  const auto& type = *scalar.type;
  if (!scalar.is_valid) return std::nullopt;
  switch (type.id()) {
    case arrow::Type::BOOL: return duckdb::Value::BOOLEAN(static_cast<const arrow::BooleanScalar&>(scalar).value);
    case arrow::Type::INT8: return duckdb::Value::TINYINT(static_cast<const arrow::Int8Scalar&>(scalar).value);
    case arrow::Type::INT16: return duckdb::Value::SMALLINT(static_cast<const arrow::Int16Scalar&>(scalar).value);
    case arrow::Type::INT32: return duckdb::Value::INTEGER(static_cast<const arrow::Int32Scalar&>(scalar).value);
    case arrow::Type::INT64: return duckdb::Value::BIGINT(static_cast<const arrow::Int64Scalar&>(scalar).value);
    case arrow::Type::FLOAT: {
      auto v = static_cast<const arrow::FloatScalar&>(scalar).value;
      if (!usable_float(v)) return std::nullopt;
      return duckdb::Value::FLOAT(v);
    }
    case arrow::Type::DOUBLE: {
      auto v = static_cast<const arrow::DoubleScalar&>(scalar).value;
      if (!usable_float(v)) return std::nullopt;
      return duckdb::Value::DOUBLE(v);
    }
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      return duckdb::Value(static_cast<const arrow::BaseBinaryScalar&>(scalar).view());
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::FIXED_SIZE_BINARY: {
      auto view = static_cast<const arrow::BaseBinaryScalar&>(scalar).view();
      if (view.empty()) return std::nullopt;
      return duckdb::Value::BLOB(reinterpret_cast<duckdb::const_data_ptr_t>(view.data()), view.size());
    }
    case arrow::Type::DATE32:
      return duckdb::Value::DATE(duckdb::date_t(static_cast<const arrow::Date32Scalar&>(scalar).value));
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      if (ts.unit() != arrow::TimeUnit::MICRO) return std::nullopt;
      auto micros = static_cast<const arrow::TimestampScalar&>(scalar).value;
      if (ts.timezone().empty()) return duckdb::Value::TIMESTAMP(duckdb::timestamp_t(micros));
      return duckdb::Value::TIMESTAMPTZ(duckdb::timestamp_tz_t(micros));
    }
    case arrow::Type::DECIMAL128: {
      const auto& dec = static_cast<const arrow::Decimal128Type&>(type);
      // Must come before the casts to uint8_t below, which would turn a scale of -2 into 254.
      // DuckDB's DECIMAL ends at 38 digits.
      if (dec.scale() < 0 || dec.precision() > 38) return std::nullopt;
      const auto& v = static_cast<const arrow::Decimal128Scalar&>(scalar).value;
      const auto width = static_cast<uint8_t>(dec.precision());
      const auto scale = static_cast<uint8_t>(dec.scale());
      // Up to 18 digits the unscaled value is below 10^18 in size and fits in int64, so the low 64
      // bits are enough, sign included: -5 has low bits of 2^64 - 5, and the cast gives -5 again.
      // Wider values need both halves.
      if (width <= 18) return duckdb::Value::DECIMAL(static_cast<int64_t>(v.low_bits()), width, scale);
      return duckdb::Value::DECIMAL(duckdb::hugeint_t(v.high_bits(), v.low_bits()), width, scale);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quorvel::query_engine
