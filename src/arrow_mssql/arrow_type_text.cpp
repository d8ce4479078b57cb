/*
 * Names Arrow types in two ways: a detailed notation with parameters and child types, and a coarse
 * family label without them. Nested types are spelled out by recursion, with child_text and
 * arrow_type_text calling each other for structs and unions. The family lookup does not recurse
 * and returns string literals, so it allocates nothing. There is no shared state. Each form has
 * its own switch over the type id, so supporting a further type means touching both.
 */
#include "arrow_mssql/arrow_type_text.hpp"

#include <format>

#include <arrow/extension_type.h>
#include <arrow/type.h>

#include "tds_client/tds/error.hpp"

namespace quorvel::arrow_mssql {

// The views point at string literals and stay valid for the whole run. The switch has no default,
// so a compiler can warn about an unhandled unit, and the final return covers values outside the
// enumeration.
std::string_view time_unit_name(arrow::TimeUnit::type unit) noexcept {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "Unknown";
}

namespace {

// Joins the children as name and type, giving "a: Int32, b: Utf8" for two fields and an empty
// string for none. The separator is written before each child except the first.
std::string child_text(const arrow::DataType& type) {
  std::string out;
  for (int i = 0; i < type.num_fields(); ++i) {
    if (i != 0) out += ", ";
    const auto& f = type.field(i);
    out += f->name() + ": " + arrow_type_text(*f->type());
  }
  return out;
}

}  // namespace

// The type id decides the concrete class, which is what makes each static_cast below valid. A list
// of structs shows the nesting: "List(Struct(a: Int32))". Nullability is not part of the text, so
// types that differ only in that read the same.
std::string arrow_type_text(const arrow::DataType& type) {
  using T = arrow::Type;
  switch (type.id()) {
    case T::NA: return "Null";
    case T::BOOL: return "Boolean";
    case T::INT8: return "Int8";
    case T::INT16: return "Int16";
    case T::INT32: return "Int32";
    case T::INT64: return "Int64";
    case T::UINT8: return "UInt8";
    case T::UINT16: return "UInt16";
    case T::UINT32: return "UInt32";
    case T::UINT64: return "UInt64";
    case T::HALF_FLOAT: return "Float16";
    case T::FLOAT: return "Float32";
    case T::DOUBLE: return "Float64";
    case T::STRING: return "Utf8";
    case T::LARGE_STRING: return "LargeUtf8";
    case T::STRING_VIEW: return "Utf8View";
    case T::BINARY: return "Binary";
    case T::LARGE_BINARY: return "LargeBinary";
    case T::BINARY_VIEW: return "BinaryView";
    case T::DATE32: return "Date32";
    case T::DATE64: return "Date64";
    case T::FIXED_SIZE_BINARY:
      // Arrow's decimals also derive from FixedSizeBinaryType, but they have ids of their own and
      // are handled further down.
      return std::format("FixedSizeBinary({})", static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
    case T::TIMESTAMP: {
      const auto& t = static_cast<const arrow::TimestampType&>(type);
      // Arrow marks a timestamp without a zone by an empty string, shown as None. A zone is
      // quoted, which keeps a zone that happens to be called None distinguishable.
      const std::string tz = t.timezone().empty() ? std::string("None") : "Some(" + tds::debug_quote(t.timezone()) + ")";
      return std::format("Timestamp({}, {})", time_unit_name(t.unit()), tz);
    }
    case T::TIME32: return std::format("Time32({})", time_unit_name(static_cast<const arrow::Time32Type&>(type).unit()));
    case T::TIME64: return std::format("Time64({})", time_unit_name(static_cast<const arrow::Time64Type&>(type).unit()));
    case T::DURATION:
      return std::format("Duration({})", time_unit_name(static_cast<const arrow::DurationType&>(type).unit()));
    case T::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case T::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case T::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case T::DECIMAL32:
    case T::DECIMAL64:
    case T::DECIMAL128:
    // The four widths share one format because the width comes from the type itself: a 256-bit
    // decimal with precision 40 and scale 5 reads "Decimal256(40, 5)".
    case T::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return std::format("Decimal{}({}, {})", d.bit_width(), d.precision(), d.scale());
    }
    // Child 0 is the element field. Its type is shown and its name left out, so lists differing
    // only in the element name read alike. The other list kinds below do the same.
    case T::LIST: return "List(" + arrow_type_text(*type.field(0)->type()) + ")";
    case T::LARGE_LIST: return "LargeList(" + arrow_type_text(*type.field(0)->type()) + ")";
    case T::LIST_VIEW: return "ListView(" + arrow_type_text(*type.field(0)->type()) + ")";
    case T::LARGE_LIST_VIEW: return "LargeListView(" + arrow_type_text(*type.field(0)->type()) + ")";
    case T::FIXED_SIZE_LIST:
      // The length comes first, as in "FixedSizeList(3, Float32)".
      return std::format("FixedSizeList({}, {})", static_cast<const arrow::FixedSizeListType&>(type).list_size(),
                         arrow_type_text(*type.field(0)->type()));
    case T::STRUCT: return "Struct(" + child_text(type) + ")";
    // The mode follows the children, and the union's type codes are not shown.
    case T::SPARSE_UNION: return "Union(" + child_text(type) + ", Sparse)";
    case T::DENSE_UNION: return "Union(" + child_text(type) + ", Dense)";
    // Child 0 of a map is the struct of its entries, so with the usual field names the result is
    // "Map(Struct(key: Utf8, value: Int32))".
    case T::MAP: return "Map(" + arrow_type_text(*type.field(0)->type()) + ")";
    // Index and value type are not child fields in Arrow, so they are read through their own
    // accessors. Whether the dictionary is ordered is not shown.
    case T::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      return "Dictionary(" + arrow_type_text(*d.index_type()) + ", " + arrow_type_text(*d.value_type()) + ")";
    }
    case T::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(type);
      return "RunEndEncoded(" + arrow_type_text(*r.run_end_type()) + ", " + arrow_type_text(*r.value_type()) + ")";
    }
    // Shows just the registered name. The storage type underneath does not appear.
    case T::EXTENSION:
      return "Extension(" + tds::debug_quote(static_cast<const arrow::ExtensionType&>(type).extension_name()) + ")";
    // Ids without a case above fall back to Arrow's own text, which uses a different notation.
    default: return type.ToString();
  }
}

// Parameters are dropped, so timestamps of any unit or zone all give "timestamp". This keeps the
// set of labels small and fixed.
std::string_view arrow_type_family(const arrow::DataType& type) noexcept {
  using T = arrow::Type;
  switch (type.id()) {
    case T::NA: return "null";
    case T::BOOL: return "boolean";
    case T::INT8: return "int8";
    case T::INT16: return "int16";
    case T::INT32: return "int32";
    case T::INT64: return "int64";
    case T::UINT8: return "uint8";
    case T::UINT16: return "uint16";
    case T::UINT32: return "uint32";
    case T::UINT64: return "uint64";
    case T::HALF_FLOAT: return "float16";
    case T::FLOAT: return "float32";
    case T::DOUBLE: return "float64";
    case T::TIMESTAMP: return "timestamp";
    case T::DATE32: return "date32";
    case T::DATE64: return "date64";
    case T::TIME32: return "time32";
    case T::TIME64: return "time64";
    case T::DURATION: return "duration";
    // The three interval layouts share one label, although arrow_type_text tells them apart.
    case T::INTERVAL_MONTHS:
    case T::INTERVAL_DAY_TIME:
    case T::INTERVAL_MONTH_DAY_NANO: return "interval";
    case T::BINARY: return "binary";
    case T::FIXED_SIZE_BINARY: return "fixed_size_binary";
    case T::LARGE_BINARY: return "large_binary";
    case T::BINARY_VIEW: return "binary_view";
    case T::STRING: return "utf8";
    case T::LARGE_STRING: return "large_utf8";
    case T::STRING_VIEW: return "utf8_view";
    case T::DECIMAL32: return "decimal32";
    case T::DECIMAL64: return "decimal64";
    case T::DECIMAL128: return "decimal128";
    case T::DECIMAL256: return "decimal256";
    // Both wrap a value type in an encoding. The label names the wrapping and not the values, so a
    // dictionary of strings is "encoded" and not "utf8".
    case T::DICTIONARY:
    case T::RUN_END_ENCODED: return "encoded";
    case T::EXTENSION: return "extension";
    // Lists, structs, unions and maps end here. So does an id that has no case, which means a new
    // scalar type would be labelled nested until it gets one.
    default: return "nested";
  }
}

}  // namespace quorvel::arrow_mssql
