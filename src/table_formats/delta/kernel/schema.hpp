#pragma once
// The table schema as the log records it (schemaString), and its Arrow forms: the logical schema
// (display names) and the physical schema (names and field ids inside the data files).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "table_formats/delta/kernel/error.hpp"

namespace arrow {
class DataType;
class Field;
class Schema;
}  // namespace arrow

namespace quorvel::delta::kernel {

enum class TypeKind {
    String, Long, Integer, Short, Byte, Float, Double, Boolean, Binary, Date, Timestamp, TimestampNtz,
    Decimal, Void, Variant, Struct, Array, Map,
};

struct DataType;
using DataTypePtr = std::shared_ptr<const DataType>;

struct StructField {
    std::string name;
    DataTypePtr type;
    bool nullable = true;
    nlohmann::json metadata = nlohmann::json::object();

    std::optional<int64_t> column_mapping_id() const;
    std::optional<std::string> column_mapping_physical_name() const;
};

struct DataType {
    TypeKind kind = TypeKind::String;
    int precision = 0;  // decimal
    int scale = 0;      // decimal
    std::vector<StructField> fields;  // struct
    DataTypePtr element;              // array
    bool contains_null = true;        // array
    DataTypePtr key, value;           // map
    bool value_contains_null = true;  // map

    bool is_primitive() const { return kind != TypeKind::Struct && kind != TypeKind::Array && kind != TypeKind::Map; }
    std::string name() const;  // Delta spelling: "long", "decimal(10,2)", "struct<...>"
    const StructField* field(std::string_view name) const;
};

DataTypePtr primitive_type(TypeKind kind);
DataTypePtr decimal_type(int precision, int scale);

enum class ColumnMappingMode { None, Id, Name };
const char* column_mapping_mode_name(ColumnMappingMode mode);

// The top-level schema is a struct type.
Result<DataTypePtr> parse_schema(std::string_view schema_string);
Result<DataTypePtr> parse_type_json(const nlohmann::json& type);

// Type widening: every change recorded in "delta.typeChanges" must be one this reader can
// convert (integers to wider integers, decimals or double; float to double; date to
// timestamp_ntz; decimals to wider decimals). Fails naming the column and the change.
Result<void> check_type_changes(const DataType& schema);

// Arrow metadata key of Parquet field ids.
inline constexpr const char* kParquetFieldIdKey = "PARQUET:field_id";

// Delta type to Arrow: timestamp -> timestamp(us, "UTC"), timestamp_ntz -> timestamp(us), arrays
// with an "element" item, maps with "key_value" entries, void -> null. Variant is refused.
Result<std::shared_ptr<arrow::DataType>> to_arrow_type(const DataType& type, ColumnMappingMode mode, bool physical);
Result<std::shared_ptr<arrow::Field>> to_arrow_field(const StructField& field, ColumnMappingMode mode, bool physical);
// The logical schema (display names); with column mapping every field carries its field id.
Result<std::shared_ptr<arrow::Schema>> to_arrow_schema(const DataType& schema, ColumnMappingMode mode);
// The schema inside data files: physical names under column mapping, field ids as metadata.
Result<std::shared_ptr<arrow::Schema>> to_physical_arrow_schema(const DataType& schema, ColumnMappingMode mode);

// Name of a field inside data files, statistics and partition values.
std::string physical_name(const StructField& field, ColumnMappingMode mode);

}  // namespace quorvel::delta::kernel
