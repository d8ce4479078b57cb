/*
 * Turns the cells of an Arrow batch into SQL Server values and TDS token rows, one row at a time,
 * and stops at the first failure. A batch is first checked and bound to the plan. For a row, each
 * mapping then picks its column by index, the planned Arrow type selects how the cell is read, and
 * the result is converted, so output follows mapping order, not batch order. A validation pass
 * runs the same path over the rows and drops the results. The batch and mappings must outlive the
 * bound batch.
 */
#include "arrow_mssql/write/record_batch.hpp"

#include <cstring>
#include <format>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/float16.h>

#include "arrow_mssql/arrow_type_text.hpp"
#include "arrow_mssql/write/conversion.hpp"

namespace quorvel::arrow_mssql {
namespace {

using T = arrow::Type;
using K = ArrowCellValue::Kind;

std::unexpected<MssqlWriteError> type_mismatch(const arrow::Array& array, const ColumnMapping& m, std::size_t row) {
  return std::unexpected(cell_error(m, row, DiagnosticCode::ValueTypeMismatch,
                                    std::format("runtime Arrow type {} does not match planned Arrow type {}",
                                                arrow_type_text(*array.type()), arrow_type_text(*m.arrow_data_type))));
}

std::unexpected<MssqlWriteError> unsupported(const ColumnMapping& m, std::size_t row, std::string message) {
  return std::unexpected(cell_error(m, row, DiagnosticCode::ValueConversionUnsupported, std::move(message)));
}

// The typed view of the runtime array when it is exactly array type A (matched on the data type id
// and, where the planned type has parameters that select the array layout, on those).
template <class A>
const A* downcast_planned_array(const arrow::Array& array, T::type id) {
  // The cast is valid only because the ids match. An id carries no parameters such as the time
  // unit, so a reader that depends on one has to test it, as read_time does.
  return array.type_id() == id ? static_cast<const A*>(&array) : nullptr;
}

// Widens to 64 bits and leaves the source width to kind. Like the other readers it doesn't look at
// the validity bitmap, so nulls have to be filtered out first, as extract_row_value does.
template <class A>
std::expected<ArrowCellValue, MssqlWriteError> read_signed(const arrow::Array& array, T::type id, K kind,
                                                            const ColumnMapping& m, std::size_t row) {
  const auto* a = downcast_planned_array<A>(array, id);
  if (a == nullptr) return type_mismatch(array, m, row);
  return ArrowCellValue::signed_value(kind, static_cast<std::int64_t>(a->Value(static_cast<std::int64_t>(row))));
}

// Separate from read_signed because UInt64 values from 2^63 up, such as 18446744073709551615,
// would turn negative in a signed 64-bit value.
template <class A>
std::expected<ArrowCellValue, MssqlWriteError> read_unsigned(const arrow::Array& array, T::type id, K kind,
                                                             const ColumnMapping& m, std::size_t row) {
  const auto* a = downcast_planned_array<A>(array, id);
  if (a == nullptr) return type_mismatch(array, m, row);
  return ArrowCellValue::unsigned_value(kind, static_cast<std::uint64_t>(a->Value(static_cast<std::int64_t>(row))));
}

// The unit is compared as well as the id, since the stored number is passed on without scaling: 5
// in a seconds column and 5 in a milliseconds column can share the id TIMESTAMP but not the
// meaning.
template <class A>
std::expected<ArrowCellValue, MssqlWriteError> read_time(const arrow::Array& array, T::type id, arrow::TimeUnit::type unit,
                                                         K kind, const ColumnMapping& m, std::size_t row) {
  if (array.type_id() != id) return type_mismatch(array, m, row);
  if (static_cast<const typename A::TypeClass&>(*array.type()).unit() != unit) return type_mismatch(array, m, row);
  return ArrowCellValue::signed_value(kind, static_cast<const A&>(array).Value(static_cast<std::int64_t>(row)));
}

// Goes by the runtime layout alone, so a column planned as Binary also accepts LargeBinary or
// BinaryView. The view points into the array's buffers and lasts only as long as they do.
std::optional<std::string_view> binary_view(const arrow::Array& array, std::size_t row) {
  const auto i = static_cast<std::int64_t>(row);
  switch (array.type_id()) {
    case T::BINARY: return static_cast<const arrow::BinaryArray&>(array).GetView(i);
    case T::LARGE_BINARY: return static_cast<const arrow::LargeBinaryArray&>(array).GetView(i);
    case T::BINARY_VIEW: return static_cast<const arrow::BinaryViewArray&>(array).GetView(i);
    default: return std::nullopt;
  }
}

// The text counterpart of binary_view, with the same freedom between layouts; a binary array gives
// nullopt, even if its bytes happen to be text.
std::optional<std::string_view> string_view_of(const arrow::Array& array, std::size_t row) {
  const auto i = static_cast<std::int64_t>(row);
  switch (array.type_id()) {
    case T::STRING: return static_cast<const arrow::StringArray&>(array).GetView(i);
    case T::LARGE_STRING: return static_cast<const arrow::LargeStringArray&>(array).GetView(i);
    case T::STRING_VIEW: return static_cast<const arrow::StringViewArray&>(array).GetView(i);
    default: return std::nullopt;
  }
}

// Yields the unscaled integer: 12.34 at scale 2 is read as 1234, and the scale stays behind in the
// planned type. The bytes are copied with memcpy because a plain byte pointer promises no
// alignment for wider integers.
template <class A>
std::expected<ArrowCellValue, MssqlWriteError> read_decimal(const arrow::Array& array, T::type id,
                                                            const ColumnMapping& m, std::size_t row) {
  const auto* a = downcast_planned_array<A>(array, id);
  if (a == nullptr) return type_mismatch(array, m, row);
  const std::uint8_t* raw = a->GetValue(static_cast<std::int64_t>(row));
  if constexpr (std::is_same_v<A, arrow::Decimal32Array>) {
    std::int32_t v;
    std::memcpy(&v, raw, sizeof v);
    return ArrowCellValue::signed_value(K::Decimal32, v);
  } else if constexpr (std::is_same_v<A, arrow::Decimal64Array>) {
    std::int64_t v;
    std::memcpy(&v, raw, sizeof v);
    return ArrowCellValue::signed_value(K::Decimal64, v);
  } else if constexpr (std::is_same_v<A, arrow::Decimal128Array>) {
    std::uint64_t w[2];
    std::memcpy(w, raw, sizeof w);
    // w[0] is the low half. The halves are joined unsigned, so the shift can't overflow a signed
    // type, and the final cast restores the sign: two words of all ones become -1.
    return ArrowCellValue::decimal128(static_cast<int128>((static_cast<tds::uint128>(w[1]) << 64) | w[0]));
  } else {
    Int256 v;
    std::memcpy(v.words.data(), raw, sizeof v.words);
    return ArrowCellValue::decimal256(v);
  }
}

}  // namespace

std::expected<ArrowCellValue, MssqlWriteError> extract_row_value(const arrow::Array& array, const ColumnMapping& m,
                                                                 std::size_t row) {
  const auto i = static_cast<std::int64_t>(row);
  // Comes before any type check, because a null slot's stored bytes are unspecified and the
  // readers below would return them as a value.
  if (array.IsNull(i)) return ArrowCellValue::null();
  const arrow::DataType& planned = *m.arrow_data_type;
  // The planned type chooses the reader, and the reader then confirms that the runtime array fits,
  // so a differing array gives a mismatch error and not a wrong cast.
  switch (planned.id()) {
    case T::BOOL: {
      const auto* a = downcast_planned_array<arrow::BooleanArray>(array, T::BOOL);
      if (a == nullptr) return type_mismatch(array, m, row);
      return ArrowCellValue::unsigned_value(K::Boolean, a->Value(i) ? 1 : 0);
    }
    case T::INT8: return read_signed<arrow::Int8Array>(array, T::INT8, K::Int8, m, row);
    case T::INT16: return read_signed<arrow::Int16Array>(array, T::INT16, K::Int16, m, row);
    case T::INT32: return read_signed<arrow::Int32Array>(array, T::INT32, K::Int32, m, row);
    case T::INT64: return read_signed<arrow::Int64Array>(array, T::INT64, K::Int64, m, row);
    case T::UINT8: return read_unsigned<arrow::UInt8Array>(array, T::UINT8, K::UInt8, m, row);
    case T::UINT16: return read_unsigned<arrow::UInt16Array>(array, T::UINT16, K::UInt16, m, row);
    case T::UINT32: return read_unsigned<arrow::UInt32Array>(array, T::UINT32, K::UInt32, m, row);
    case T::UINT64: return read_unsigned<arrow::UInt64Array>(array, T::UINT64, K::UInt64, m, row);
    case T::HALF_FLOAT: {
      const auto* a = downcast_planned_array<arrow::HalfFloatArray>(array, T::HALF_FLOAT);
      if (a == nullptr) return type_mismatch(array, m, row);
      // Value returns the raw 16 bits, so they are decoded, not converted: 0x3C00 becomes 1.0,
      // where a plain numeric cast would give 15360.
      return ArrowCellValue::float_value(K::Float16, arrow::util::Float16::FromBits(a->Value(i)).ToFloat());
    }
    case T::FLOAT: {
      const auto* a = downcast_planned_array<arrow::FloatArray>(array, T::FLOAT);
      if (a == nullptr) return type_mismatch(array, m, row);
      return ArrowCellValue::float_value(K::Float32, a->Value(i));
    }
    case T::DOUBLE: {
      const auto* a = downcast_planned_array<arrow::DoubleArray>(array, T::DOUBLE);
      if (a == nullptr) return type_mismatch(array, m, row);
      return ArrowCellValue::float_value(K::Float64, a->Value(i));
    }
    case T::DATE32: return read_signed<arrow::Date32Array>(array, T::DATE32, K::Date32, m, row);
    case T::DATE64: return read_signed<arrow::Date64Array>(array, T::DATE64, K::Date64, m, row);
    case T::DECIMAL32: return read_decimal<arrow::Decimal32Array>(array, T::DECIMAL32, m, row);
    case T::DECIMAL64: return read_decimal<arrow::Decimal64Array>(array, T::DECIMAL64, m, row);
    case T::DECIMAL128: return read_decimal<arrow::Decimal128Array>(array, T::DECIMAL128, m, row);
    case T::DECIMAL256: return read_decimal<arrow::Decimal256Array>(array, T::DECIMAL256, m, row);
    case T::TIMESTAMP: {
      const auto unit = static_cast<const arrow::TimestampType&>(planned).unit();
      // Indexed by the value of TimeUnit, so the order must stay second, milli, micro, nano: MICRO
      // is 2 and picks TimestampMicrosecond.
      constexpr K kinds[] = {K::TimestampSecond, K::TimestampMillisecond, K::TimestampMicrosecond, K::TimestampNanosecond};
      return read_time<arrow::TimestampArray>(array, T::TIMESTAMP, unit, kinds[static_cast<int>(unit)], m, row);
    }
    case T::TIME32: {
      const auto unit = static_cast<const arrow::Time32Type&>(planned).unit();
      if (unit == arrow::TimeUnit::SECOND) return read_time<arrow::Time32Array>(array, T::TIME32, unit, K::Time32Second, m, row);
      if (unit == arrow::TimeUnit::MILLI) {
        return read_time<arrow::Time32Array>(array, T::TIME32, unit, K::Time32Millisecond, m, row);
      }
      return unsupported(m, row, std::format("Arrow Time32 unit {} is not supported for value extraction", time_unit_name(unit)));
    }
    case T::TIME64: {
      const auto unit = static_cast<const arrow::Time64Type&>(planned).unit();
      if (unit == arrow::TimeUnit::MICRO) {
        return read_time<arrow::Time64Array>(array, T::TIME64, unit, K::Time64Microsecond, m, row);
      }
      if (unit == arrow::TimeUnit::NANO) return read_time<arrow::Time64Array>(array, T::TIME64, unit, K::Time64Nanosecond, m, row);
      return unsupported(m, row, std::format("Arrow Time64 unit {} is not supported for value extraction", time_unit_name(unit)));
    }
    // Accepted only from a fixed-size array, unlike the three binary types below, which can stand
    // in for one another; the results all have the kind Binary.
    case T::FIXED_SIZE_BINARY: {
      const auto* a = downcast_planned_array<arrow::FixedSizeBinaryArray>(array, T::FIXED_SIZE_BINARY);
      if (a == nullptr) return type_mismatch(array, m, row);
      return ArrowCellValue::text(K::Binary, a->GetView(i));
    }
    case T::BINARY:
    case T::LARGE_BINARY:
    case T::BINARY_VIEW: {
      auto v = binary_view(array, row);
      if (!v) return type_mismatch(array, m, row);
      return ArrowCellValue::text(K::Binary, *v);
    }
    case T::STRING:
    case T::LARGE_STRING:
    case T::STRING_VIEW: {
      auto v = string_view_of(array, row);
      if (!v) return type_mismatch(array, m, row);
      return ArrowCellValue::text(K::Utf8, *v);
    }
    default:
      // Nested types and others without a case end here, but only for a non-null cell, as nulls
      // have returned above.
      return unsupported(m, row,
                         std::format("Arrow value extraction for {} is not supported yet", arrow_type_text(planned)));
  }
}

// Copies the policies and the list of column pointers, but keeps only the batch's address and a
// span over the mappings. Taking the columns once here spares fetching a shared_ptr for each cell
// later.
std::expected<BoundBatch, MssqlWriteError> validate_runtime_batch(const arrow::RecordBatch& batch,
                                                                  std::span<const ColumnMapping> mappings,
                                                                  const WriterPlan& plan) {
  if (auto ok = validate_batch_columns(batch, mappings); !ok) return std::unexpected(std::move(ok.error()));
  return BoundBatch{plan.policies, &batch, mappings, batch.columns()};
}

// Rows count from zero, so with 3 rows the last accepted index is 2, and an empty batch refuses
// every index.
std::expected<void, MssqlWriteError> check_row_index(std::size_t row, std::size_t row_count) {
  if (row < row_count) return {};
  Diagnostic d = error_diagnostic(DiagnosticCode::RowIndexOutOfBounds,
                                  std::format("row index {} is outside runtime batch with {} row(s)", row, row_count));
  d.row = row;
  return std::unexpected(MssqlWriteError::value_conversion(std::move(d)));
}

namespace {

// The shared core of convert_row_values and validate_batch_values. It clears out but keeps its
// capacity, so one vector can serve many rows. On failure out may hold the cells converted before
// the bad one, so callers must not use it.
std::expected<void, MssqlWriteError> convert_row_into(const BoundBatch& bound, std::size_t row,
                                                      std::vector<SqlServerCellValue>& out) {
  out.clear();
  if (auto ok = check_row_index(row, static_cast<std::size_t>(bound.batch->num_rows())); !ok) return ok;
  for (const auto& m : bound.mappings) {
    if (m.arrow_field_index >= static_cast<std::size_t>(bound.batch->num_columns())) {
      return std::unexpected(cell_error(m, row, DiagnosticCode::ValueTypeMismatch,
                                        "planned column index is outside the runtime batch"));
    }
    // The columns taken at binding; a BoundBatch built by hand reads them from the batch.
    std::shared_ptr<arrow::Array> fetched;
    const arrow::Array* column = nullptr;
    if (m.arrow_field_index < bound.columns.size()) {
      column = bound.columns[m.arrow_field_index].get();
    } else {
      // fetched keeps the array alive while column points to it, until the end of this mapping's
      // turn.
      fetched = bound.batch->column(static_cast<int>(m.arrow_field_index));
      column = fetched.get();
    }
    auto value = extract_row_value(*column, m, row);
    if (!value) return std::unexpected(std::move(value.error()));
    // A null isn't skipped: it goes through conversion too and fills its place in the row, so a
    // finished row has one entry for each mapping.
    auto converted = convert_cell_value(m, bound.policies.nanosecond_policy, *value, row);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(*converted);
  }
  return {};
}

}  // namespace

std::expected<std::vector<SqlServerCellValue>, MssqlWriteError> convert_row_values(const BoundBatch& bound,
                                                                                   std::size_t row) {
  std::vector<SqlServerCellValue> out;
  out.reserve(bound.mappings.size());
  if (auto ok = convert_row_into(bound, row, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Goes row by row and, within a row, by mapping, so the error returned is the first in that order;
// an empty batch passes. scratch is reused, so later rows need no new vector storage.
std::expected<void, MssqlWriteError> validate_batch_values(const BoundBatch& bound) {
  std::vector<SqlServerCellValue> scratch;
  scratch.reserve(bound.mappings.size());
  const auto rows = static_cast<std::size_t>(bound.batch->num_rows());
  for (std::size_t row = 0; row < rows; ++row) {
    if (auto ok = convert_row_into(bound, row, scratch); !ok) return ok;
  }
  return {};
}

// Converts the row afresh and doesn't depend on an earlier validate_batch_values. The token row is
// begun only once every cell has converted, so a conversion failure never leaves a partly filled
// one.
std::expected<tds::TokenRow, MssqlWriteError> build_token_row(const BoundBatch& bound, std::size_t row) {
  auto values = convert_row_values(bound, row);
  if (!values) return std::unexpected(std::move(values.error()));
  auto token_row = tds::TokenRow::with_capacity(values->size());
  for (const auto& v : *values) token_row.push(to_column_data(v));
  return token_row;
}

}  // namespace quorvel::arrow_mssql
