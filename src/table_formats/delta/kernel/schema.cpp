/*
 * Turns the JSON type descriptions of a table schema into a DataType tree, and that tree into
 * Arrow types. Parsing is recursive and reports errors by throwing SchemaError, which
 * parse_type_json catches, so its callers get a Result instead. Conversion to Arrow runs through
 * to_arrow_type and to_arrow_field, which call each other and carry a flag that picks logical or
 * physical field names. check_type_changes is a separate walk over a parsed tree that refuses
 * recorded type changes outside a fixed set of widenings.
 */
#include "table_formats/delta/kernel/schema.hpp"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <charconv>

namespace quorvel::delta::kernel {
namespace {

using nlohmann::json;

// Internal to the parser: parse_field catches it to add the field name and throws it again, and
// parse_type_json turns it into a Result error.
struct SchemaError {
    std::string message;
};

// Strips spaces only, not tabs or line breaks. For " 10 " the first and last kept positions are 1
// and 2, so two characters remain.
std::string trim(std::string_view s) {
    size_t a = s.find_first_not_of(' ');
    size_t b = s.find_last_not_of(' ');
    // Text of nothing but spaces has no first position, and substr would throw on npos.
    if (a == std::string_view::npos) return {};
    return std::string(s.substr(a, b - a + 1));
}

// Type names match exactly, including case. Errors leave as SchemaError, so this must run beneath
// parse_type_json.
DataTypePtr parse_primitive(const std::string& name) {
    static const std::map<std::string, TypeKind, std::less<>> names = {
        {"string", TypeKind::String},   {"long", TypeKind::Long},       {"integer", TypeKind::Integer},
        {"short", TypeKind::Short},     {"byte", TypeKind::Byte},       {"float", TypeKind::Float},
        {"double", TypeKind::Double},   {"boolean", TypeKind::Boolean}, {"binary", TypeKind::Binary},
        {"date", TypeKind::Date},       {"timestamp", TypeKind::Timestamp},
        {"timestamp_ntz", TypeKind::TimestampNtz}, {"void", TypeKind::Void}, {"variant", TypeKind::Variant},
    };
    if (auto it = names.find(name); it != names.end()) return primitive_type(it->second);
    if (name.starts_with("decimal")) {
        // For "decimal(10, 2)" the rest is "(10, 2)", the inner text "10, 2", and the trimmed
        // parts "10" and "2".
        std::string rest = trim(std::string_view(name).substr(7));
        if (rest.empty()) return decimal_type(10, 0);  // Spark's default spelling "decimal"
        // The rest is not empty here, so front() and back() are valid. A lone "(" fails the second
        // test, so at least two characters remain for the substr below.
        if (rest.front() != '(' || rest.back() != ')') throw SchemaError{"invalid decimal type \"" + name + "\""};
        std::string inner = rest.substr(1, rest.size() - 2);
        size_t comma = inner.find(',');
        if (comma == std::string::npos) throw SchemaError{"invalid decimal type \"" + name + "\""};
        std::string p = trim(inner.substr(0, comma)), s = trim(inner.substr(comma + 1));
        int pv = -1, sv = -1;
        auto r1 = std::from_chars(p.data(), p.data() + p.size(), pv);
        auto r2 = std::from_chars(s.data(), s.data() + s.size(), sv);
        // from_chars stops at the first character it cannot use, so the end pointers are compared
        // too: "10x" is refused. In "10,2,1" the second part is "2,1", which is refused the same
        // way.
        if (r1.ec != std::errc() || r1.ptr != p.data() + p.size() || r2.ec != std::errc() ||
            r2.ptr != s.data() + s.size()) {
            throw SchemaError{"invalid decimal type \"" + name + "\""};
        }
        // from_chars accepts a minus sign, so negative numbers get this far and are turned away
        // here.
        if (pv < 1 || pv > 38 || sv < 0 || sv > pv) {
            throw SchemaError{"decimal precision and scale out of range in \"" + name + "\" (precision 1..38, scale 0..precision)"};
        }
        return decimal_type(pv, sv);
    }
    throw SchemaError{"unknown data type \"" + name + "\""};
}

// Declared ahead because parse_field and parse_type call each other.
DataTypePtr parse_type(const json& j, int depth);

StructField parse_field(const json& j, int depth) {
    if (!j.is_object()) throw SchemaError{"struct field is not an object"};
    StructField f;
    auto name = j.find("name");
    if (name == j.end() || !name->is_string()) throw SchemaError{"struct field without a name"};
    f.name = name->get<std::string>();
    auto type = j.find("type");
    if (type == j.end()) throw SchemaError{"field '" + f.name + "' has no type"};
    try {
        f.type = parse_type(*type, depth + 1);
    } catch (const SchemaError& e) {
        // Each enclosing field puts its name in front, so a bad type in b inside a reads "field
        // 'a': field 'b': unknown data type ...".
        throw SchemaError{"field '" + f.name + "': " + e.message};
    }
    auto nullable = j.find("nullable");
    // A missing or non-boolean flag counts as nullable. The type test must come before
    // get<bool>(), which would throw a JSON exception that parse_type_json does not catch.
    f.nullable = nullable == j.end() || !nullable->is_boolean() || nullable->get<bool>();
    auto metadata = j.find("metadata");
    if (metadata != j.end() && metadata->is_object()) f.metadata = *metadata;
    return f;
}

DataTypePtr parse_type(const json& j, int depth) {
    // Bounds the recursion, and so the stack, on deeply nested input. The root type is at depth 0,
    // its columns' types at depth 1, and depth 64 is the last one accepted.
    if (depth > 64) throw SchemaError{"schema nested too deeply"};
    if (j.is_string()) return parse_primitive(j.get<std::string>());
    if (!j.is_object()) throw SchemaError{"type is neither a name nor an object"};
    auto kind = j.find("type");
    if (kind == j.end() || !kind->is_string()) throw SchemaError{"complex type without a \"type\" name"};
    std::string k = kind->get<std::string>();
    auto out = std::make_shared<DataType>();
    if (k == "struct") {
        out->kind = TypeKind::Struct;
        auto fields = j.find("fields");
        if (fields == j.end() || !fields->is_array()) throw SchemaError{"struct type without fields"};
        // Depth is passed on unchanged because parse_field adds the level itself.
        for (const auto& f : *fields) out->fields.push_back(parse_field(f, depth));
    } else if (k == "array") {
        out->kind = TypeKind::Array;
        auto element = j.find("elementType");
        if (element == j.end()) throw SchemaError{"array type without elementType"};
        out->element = parse_type(*element, depth + 1);
        auto cn = j.find("containsNull");
        // As with nullable, a missing or malformed flag means nulls are allowed.
        out->contains_null = cn == j.end() || !cn->is_boolean() || cn->get<bool>();
    } else if (k == "map") {
        out->kind = TypeKind::Map;
        auto key = j.find("keyType");
        auto value = j.find("valueType");
        if (key == j.end() || value == j.end()) throw SchemaError{"map type without keyType or valueType"};
        out->key = parse_type(*key, depth + 1);
        out->value = parse_type(*value, depth + 1);
        auto vcn = j.find("valueContainsNull");
        out->value_contains_null = vcn == j.end() || !vcn->is_boolean() || vcn->get<bool>();
    } else {
        // Accepts the object form of a primitive, such as {"type": "long"}. An unknown kind fails
        // there with "unknown data type".
        return parse_primitive(k);
    }
    return out;
}

// Gives the Parquet field id as Arrow metadata. The result is null without column mapping or when
// the field records no id, and the Arrow field then carries no metadata.
std::shared_ptr<const arrow::KeyValueMetadata> field_id_metadata(const StructField& field, ColumnMappingMode mode) {
    if (mode == ColumnMappingMode::None) return nullptr;
    auto id = field.column_mapping_id();
    if (!id) return nullptr;
    return arrow::key_value_metadata({kParquetFieldIdKey}, {std::to_string(*id)});
}

// Orders the integer types by width. Zero means "not an integer"; the other ranks also index the
// digits table in widening_supported.
int integer_rank(TypeKind k) {
    switch (k) {
        case TypeKind::Byte: return 1;
        case TypeKind::Short: return 2;
        case TypeKind::Integer: return 3;
        case TypeKind::Long: return 4;
        default: return 0;
    }
}

// Tells whether a change from one type to another is among the accepted widenings. An unchanged
// primitive type passes as well.
bool widening_supported(const DataType& from, const DataType& to) {
    int rf = integer_rank(from.kind), rt = integer_rank(to.kind);
    if (rf && rt) return rf <= rt;
    // A double represents integers exactly only up to 53 bits, so integer, short and byte may
    // widen to it but long may not.
    if (rf && to.kind == TypeKind::Double) return rf <= 3;
    if (rf && to.kind == TypeKind::Decimal) {
        static const int digits[] = {0, 3, 5, 10, 20};
        // The digits left of the decimal point must hold the integer. An integer needs 10, since
        // its largest value 2147483647 has ten: decimal(12,2) leaves 10 and passes, decimal(11,2)
        // leaves 9 and fails.
        return to.precision - to.scale >= digits[rf];
    }
    if (from.kind == TypeKind::Float && to.kind == TypeKind::Double) return true;
    if (from.kind == TypeKind::Date && to.kind == TypeKind::TimestampNtz) return true;
    if (from.kind == TypeKind::Decimal && to.kind == TypeKind::Decimal) {
        // Neither the fraction nor the whole part may shrink. decimal(10,2) to decimal(12,4) keeps
        // 8 whole digits and passes; to decimal(11,4) leaves 7 and fails, although both precision
        // and scale grew.
        return to.precision >= from.precision && to.scale >= from.scale &&
               to.precision - to.scale >= from.precision - from.scale;
    }
    // Pairs not handled above pass only if both are primitive and have the same name, so integer
    // to float is refused.
    return from.is_primitive() && to.is_primitive() && from.name() == to.name();
}

// Checks the changes recorded on this field, then those of the struct fields beneath it. The path
// serves error messages only and grows with dots, as in "a.b".
Result<void> check_field_type_changes(const StructField& field, const std::string& path) {
    auto it = field.metadata.find("delta.typeChanges");
    if (it != field.metadata.end()) {
        // Works on a copy, because a list stored as JSON text is replaced by its parsed form.
        nlohmann::json changes = *it;
        // With exceptions off, bad text gives a discarded value, which is not an array and so ends
        // as the malformed error below.
        if (changes.is_string()) changes = nlohmann::json::parse(changes.get<std::string>(), nullptr, false);
        if (!changes.is_array()) return fail(ErrorKind::Schema, "column '" + path + "' has malformed delta.typeChanges");
        for (const auto& change : changes) {
            if (!change.is_object() || !change.contains("fromType") || !change.contains("toType")) {
                return fail(ErrorKind::Schema, "column '" + path + "' has malformed delta.typeChanges");
            }
            auto from = parse_type_json(change["fromType"]);
            auto to = parse_type_json(change["toType"]);
            // A type that does not parse counts as an unsupported change. The test order matters:
            // from and to may be dereferenced only once both are known to hold a value.
            if (!from || !to || !widening_supported(**from, **to)) {
                return fail(ErrorKind::Unsupported, "unsupported type change of column '" + path + "' from " +
                                                        change["fromType"].dump() + " to " + change["toType"].dump());
            }
        }
    }
    // Nested fields carry their own changes.
    const DataType* t = field.type.get();
    // Steps through array elements and map values to the type inside, so an array of arrays of
    // structs still reaches the struct's fields.
    while (t && (t->kind == TypeKind::Array || t->kind == TypeKind::Map)) {
        t = t->kind == TypeKind::Array ? t->element.get() : t->value.get();
    }
    if (t && t->kind == TypeKind::Struct) {
        for (const auto& child : t->fields) {
            if (auto ok = check_field_type_changes(child, path + "." + child.name); !ok) return ok;
        }
    }
    return {};
}

}  // namespace

Result<void> check_type_changes(const DataType& schema) {
    for (const auto& f : schema.fields) {
        if (auto ok = check_field_type_changes(f, f.name); !ok) return ok;
    }
    return {};
}

// Accepts the id as a JSON integer or as text that is a number from start to end: "7" gives 7,
// while "7x" and an empty text give nullopt.
std::optional<int64_t> StructField::column_mapping_id() const {
    auto it = metadata.find("delta.columnMapping.id");
    if (it == metadata.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        std::string s = it->get<std::string>();
        int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
    }
    return std::nullopt;
}

std::optional<std::string> StructField::column_mapping_physical_name() const {
    auto it = metadata.find("delta.columnMapping.physicalName");
    if (it == metadata.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Under mapping, a field without a recorded physical name falls back to its logical one.
std::string physical_name(const StructField& field, ColumnMappingMode mode) {
    if (mode == ColumnMappingMode::None) return field.name;
    return field.column_mapping_physical_name().value_or(field.name);
}

const char* column_mapping_mode_name(ColumnMappingMode mode) {
    switch (mode) {
        case ColumnMappingMode::None: return "none";
        case ColumnMappingMode::Id: return "id";
        case ColumnMappingMode::Name: return "name";
    }
    // The switch has no default, so this line is reached only by a value outside the enumerators.
    return "none";
}

// Writes the type as text, nested types included, such as struct<a:integer,b:array<string>>.
// widening_supported compares these texts to tell whether two primitive types are equal. Nested
// types need their child pointers set.
std::string DataType::name() const {
    switch (kind) {
        case TypeKind::String: return "string";
        case TypeKind::Long: return "long";
        case TypeKind::Integer: return "integer";
        case TypeKind::Short: return "short";
        case TypeKind::Byte: return "byte";
        case TypeKind::Float: return "float";
        case TypeKind::Double: return "double";
        case TypeKind::Boolean: return "boolean";
        case TypeKind::Binary: return "binary";
        case TypeKind::Date: return "date";
        case TypeKind::Timestamp: return "timestamp";
        case TypeKind::TimestampNtz: return "timestamp_ntz";
        case TypeKind::Decimal: return "decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
        case TypeKind::Void: return "void";
        case TypeKind::Variant: return "variant";
        case TypeKind::Array: return "array<" + element->name() + ">";
        case TypeKind::Map: return "map<" + key->name() + "," + value->name() + ">";
        case TypeKind::Struct: {
            std::string out = "struct<";
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i) out += ",";
                out += fields[i].name + ":" + fields[i].type->name();
            }
            return out + ">";
        }
    }
    return "unknown";
}

// Matches the exact name, including case, and the first match wins. The pointer refers into this
// type's fields and stays valid only as long as they do.
const StructField* DataType::field(std::string_view n) const {
    for (const auto& f : fields) {
        if (f.name == n) return &f;
    }
    return nullptr;
}

DataTypePtr primitive_type(TypeKind kind) {
    auto t = std::make_shared<DataType>();
    t->kind = kind;
    return t;
}

// Does not check the range. parse_primitive does so before calling, and to_arrow_type checks again
// for types built another way.
DataTypePtr decimal_type(int precision, int scale) {
    auto t = std::make_shared<DataType>();
    t->kind = TypeKind::Decimal;
    t->precision = precision;
    t->scale = scale;
    return t;
}

// The boundary where SchemaError becomes a Result. Parsing starts at depth 0.
Result<DataTypePtr> parse_type_json(const nlohmann::json& type) {
    try {
        return parse_type(type, 0);
    } catch (const SchemaError& e) {
        return fail(ErrorKind::Schema, e.message);
    }
}

Result<DataTypePtr> parse_schema(std::string_view schema_string) {
    json j = json::parse(schema_string.begin(), schema_string.end(), nullptr, false);
    // Parsing runs without exceptions, so bad JSON shows up as a discarded value and has to be
    // caught before the type is read.
    if (j.is_discarded()) return fail(ErrorKind::Schema, "schemaString is not valid JSON");
    auto t = parse_type_json(j);
    if (!t) return t;
    // A bare type name such as "long" is a valid type and parses, but a table schema must have
    // columns.
    if ((*t)->kind != TypeKind::Struct) return fail(ErrorKind::Schema, "schemaString is not a struct type");
    return t;
}

// Converts recursively and passes mode and physical down unchanged, so nested struct fields follow
// the same naming as top-level ones. The first error ends the conversion.
Result<std::shared_ptr<arrow::DataType>> to_arrow_type(const DataType& type, ColumnMappingMode mode, bool physical) {
    switch (type.kind) {
        case TypeKind::String: return arrow::utf8();
        case TypeKind::Long: return arrow::int64();
        case TypeKind::Integer: return arrow::int32();
        case TypeKind::Short: return arrow::int16();
        case TypeKind::Byte: return arrow::int8();
        case TypeKind::Float: return arrow::float32();
        case TypeKind::Double: return arrow::float64();
        case TypeKind::Boolean: return arrow::boolean();
        case TypeKind::Binary: return arrow::binary();
        case TypeKind::Date: return arrow::date32();
        // Timestamp is an instant and carries the UTC zone; the variant below has no zone. Arrow
        // treats the two as different types.
        case TypeKind::Timestamp: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
        case TypeKind::TimestampNtz: return arrow::timestamp(arrow::TimeUnit::MICRO);
        case TypeKind::Void: return arrow::null();
        case TypeKind::Decimal:
            // Checked here because arrow aborts the process on invalid decimal parameters.
            if (type.precision < 1 || type.precision > 38 || type.scale < 0 || type.scale > type.precision) {
                return fail(ErrorKind::Schema, "decimal(" + std::to_string(type.precision) + "," +
                                                   std::to_string(type.scale) + ") is out of range");
            }
            return arrow::decimal128(type.precision, type.scale);
        case TypeKind::Variant: return fail(ErrorKind::Unsupported, "data type 'variant' is not supported");
        case TypeKind::Array: {
            auto element = to_arrow_type(*type.element, mode, physical);
            if (!element) return element;
            return arrow::list(arrow::field("element", *element, type.contains_null));
        }
        case TypeKind::Map: {
            auto key = to_arrow_type(*type.key, mode, physical);
            if (!key) return key;
            auto value = to_arrow_type(*type.value, mode, physical);
            if (!value) return value;
            // Built by hand so that the entry names and the value's nullability are explicit.
            // Arrow map keys cannot be null, hence the false on the key and on the entries
            // themselves.
            auto entries = arrow::field(
                "key_value",
                arrow::struct_({arrow::field("key", *key, false), arrow::field("value", *value, type.value_contains_null)}),
                false);
            // Make reports invalid entries as a status, which becomes an ordinary schema error
            // here.
            auto map = arrow::MapType::Make(entries);
            if (!map.ok()) return fail(ErrorKind::Schema, "invalid map type: " + map.status().ToString());
            return *map;
        }
        case TypeKind::Struct: {
            arrow::FieldVector children;
            for (const auto& f : type.fields) {
                auto child = to_arrow_field(f, mode, physical);
                if (!child) return std::unexpected(child.error());
                children.push_back(*child);
            }
            return arrow::struct_(children);
        }
    }
    return fail(ErrorKind::Schema, "unknown type");
}

Result<std::shared_ptr<arrow::Field>> to_arrow_field(const StructField& field, ColumnMappingMode mode, bool physical) {
    auto type = to_arrow_type(*field.type, mode, physical);
    // Context is added at each field level, so a failure deep in a struct names the columns that
    // lead to it.
    if (!type) return std::unexpected(type.error().context("column '" + field.name + "'"));
    std::string name = physical ? physical_name(field, mode) : field.name;
    // The field id is attached to logical and physical fields alike; only the name depends on the
    // flag.
    return arrow::field(name, *type, field.nullable, field_id_metadata(field, mode));
}

Result<std::shared_ptr<arrow::Schema>> to_arrow_schema(const DataType& schema, ColumnMappingMode mode) {
    arrow::FieldVector fields;
    for (const auto& f : schema.fields) {
        auto field = to_arrow_field(f, mode, false);
        if (!field) return std::unexpected(field.error());
        fields.push_back(*field);
    }
    return arrow::schema(fields);
}

// Differs from to_arrow_schema only in the flag: fields take their physical names at every level.
// Partition columns are not filtered out here.
Result<std::shared_ptr<arrow::Schema>> to_physical_arrow_schema(const DataType& schema, ColumnMappingMode mode) {
    arrow::FieldVector fields;
    for (const auto& f : schema.fields) {
        auto field = to_arrow_field(f, mode, true);
        if (!field) return std::unexpected(field.error());
        fields.push_back(*field);
    }
    return arrow::schema(fields);
}

}  // namespace quorvel::delta::kernel
