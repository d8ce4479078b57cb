/*
 * Runs Delta type names and schema JSON through the parser, converts the result to Arrow and
 * compares types, fields and errors. Parsing and conversion are separate steps with separate
 * results, so a case can expect the first to succeed and the second to fail. Single types come
 * first, then one nested schema that is converted under several column mapping modes, then
 * recorded type changes that are checked against a table of accepted and refused widenings.
 */
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "table_formats/delta/kernel/schema.hpp"

namespace dk = quorvel::delta::kernel;

TEST(DeltaSchema, PrimitiveTypesMapToArrow) {
    struct Case {
        const char* delta;
        std::shared_ptr<arrow::DataType> arrow;
    } cases[] = {
        {"string", arrow::utf8()},
        {"long", arrow::int64()},
        {"integer", arrow::int32()},
        {"short", arrow::int16()},
        {"byte", arrow::int8()},
        {"float", arrow::float32()},
        {"double", arrow::float64()},
        {"boolean", arrow::boolean()},
        {"binary", arrow::binary()},
        {"date", arrow::date32()},
        {"timestamp", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")},
        {"timestamp_ntz", arrow::timestamp(arrow::TimeUnit::MICRO)},
        {"decimal(10,2)", arrow::decimal128(10, 2)},
        {"decimal(38, 38)", arrow::decimal128(38, 38)},
        {"void", arrow::null()},
    };
    for (const auto& c : cases) {
        // Passing the name through nlohmann::json makes a JSON string value, the form a primitive
        // type has inside a schema. The result is asserted before use because **t goes through
        // both the result and the pointer it holds.
        auto t = dk::parse_type_json(nlohmann::json(c.delta));
        ASSERT_TRUE(t) << c.delta;
        auto a = dk::to_arrow_type(**t, dk::ColumnMappingMode::None, false);
        ASSERT_TRUE(a) << c.delta;
        EXPECT_TRUE((*a)->Equals(*c.arrow)) << c.delta << " -> " << (*a)->ToString();
    }
}

TEST(DeltaSchema, InvalidTypesAreErrorsNotAborts) {
    // Precision must be 1 to 38 and scale may not exceed it: decimal(39,2) is one digit too wide
    // and decimal(5,6) has more scale than precision, while decimal(38, 38) in the test above sits
    // on both limits and passes. "int" fails because the accepted name is "integer".
    for (const char* bad : {"decimal(0,0)", "decimal(39,2)", "decimal(5,6)", "decimal(x)", "int", "decimal(-1,0)"}) {
        auto t = dk::parse_type_json(nlohmann::json(bad));
        EXPECT_FALSE(t) << bad;
    }
    // A variant is known to the parser and fails only when converted to Arrow, with a kind of its
    // own, so a caller can tell an unsupported type from a malformed one.
    auto variant = dk::parse_type_json(nlohmann::json("variant"));
    ASSERT_TRUE(variant);
    auto a = dk::to_arrow_type(**variant, dk::ColumnMappingMode::None, false);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, dk::ErrorKind::Unsupported);
}

TEST(DeltaSchema, NestedTypesAndColumnMapping) {
    // The physical names all differ from the logical ones, and id 3 sits on a field nested in "s",
    // so a mapping that is applied only at the top level shows up below.
    const char* schema = R"({"type":"struct","fields":[
      {"name":"a","type":"integer","nullable":false,"metadata":{"delta.columnMapping.id":1,"delta.columnMapping.physicalName":"col-a"}},
      {"name":"s","type":{"type":"struct","fields":[{"name":"x","type":"long","nullable":true,
          "metadata":{"delta.columnMapping.id":3,"delta.columnMapping.physicalName":"col-x"}}]},"nullable":true,
          "metadata":{"delta.columnMapping.id":2,"delta.columnMapping.physicalName":"col-s"}},
      {"name":"l","type":{"type":"array","elementType":"string","containsNull":false},"nullable":true,"metadata":{"delta.columnMapping.id":4,"delta.columnMapping.physicalName":"col-l"}},
      {"name":"m","type":{"type":"map","keyType":"string","valueType":"double","valueContainsNull":true},"nullable":true,"metadata":{"delta.columnMapping.id":5,"delta.columnMapping.physicalName":"col-m"}}
    ]})";
    auto parsed = dk::parse_schema(schema);
    ASSERT_TRUE(parsed) << parsed.error().message;

    // The logical schema keeps the user-facing names even when mapping is on; the mapping adds
    // only the field id, stored as decimal text in the Arrow metadata.
    auto logical = dk::to_arrow_schema(**parsed, dk::ColumnMappingMode::Name);
    ASSERT_TRUE(logical);
    EXPECT_EQ((*logical)->field(0)->name(), "a");
    EXPECT_FALSE((*logical)->field(0)->nullable());
    EXPECT_EQ((*logical)->field(0)->metadata()->Get(dk::kParquetFieldIdKey).ValueOrDie(), "1");

    auto physical = dk::to_physical_arrow_schema(**parsed, dk::ColumnMappingMode::Id);
    ASSERT_TRUE(physical);
    EXPECT_EQ((*physical)->field(0)->name(), "col-a");
    auto s = (*physical)->field(1);
    EXPECT_EQ(s->name(), "col-s");
    // Renaming and ids have to reach the children of a struct too, or nested columns would not be
    // found in the data file.
    EXPECT_EQ(s->type()->field(0)->name(), "col-x");
    EXPECT_EQ(s->type()->field(0)->metadata()->Get(dk::kParquetFieldIdKey).ValueOrDie(), "3");
    // containsNull is false in the JSON, so the element field must come out as not nullable.
    EXPECT_TRUE((*physical)->field(2)->type()->Equals(*arrow::list(arrow::field("element", arrow::utf8(), false))));
    EXPECT_EQ((*physical)->field(3)->type()->id(), arrow::Type::MAP);

    // With mapping off, the same JSON metadata is ignored: names stay logical and the metadata
    // pointer is null, not an empty map.
    auto none = dk::to_physical_arrow_schema(**parsed, dk::ColumnMappingMode::None);
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->field(0)->name(), "a");
    EXPECT_EQ((*none)->field(0)->metadata(), nullptr);
}

TEST(DeltaSchema, TypeChangesMustBeSupportedWidenings) {
    auto schema_with = [](const char* type, const char* from, const char* to) {
        // nlohmann reads a brace list as an object when each item is a pair that starts with a
        // string, and as an array otherwise. The additional braces therefore make "fields" and
        // "delta.typeChanges" arrays that hold one object each.
        nlohmann::json s = {{"type", "struct"},
                            {"fields", {{{"name", "c"}, {"type", type}, {"nullable", true},
                                         {"metadata", {{"delta.typeChanges", {{{"fromType", from}, {"toType", to}}}}}}}}}};
        return *dk::parse_schema(s.dump());
    };
    // A change to decimal must keep room for all whole digits. A 32-bit integer can need 10:
    // decimal(12,2) leaves 12 - 2 = 10 and passes, decimal(11,2) leaves 9 and fails. From
    // decimal(10,2) with 8 whole digits, decimal(12,4) still has 8 but decimal(11,4) only 7. A
    // long does not fit a double exactly, an integer does.
    struct Case {
        const char* type;
        const char* from;
        const char* to;
        bool ok;
    } cases[] = {
        {"long", "byte", "long", true},
        {"double", "integer", "double", true},
        {"double", "float", "double", true},
        {"timestamp_ntz", "date", "timestamp_ntz", true},
        {"decimal(20,5)", "decimal(10,2)", "decimal(20,5)", true},
        {"decimal(12,2)", "integer", "decimal(12,2)", true},
        {"decimal(11,2)", "integer", "decimal(11,2)", false},
        {"double", "long", "double", false},
        {"integer", "long", "integer", false},
        {"decimal(12,4)", "decimal(10,2)", "decimal(12,4)", true},
        {"decimal(11,4)", "decimal(10,2)", "decimal(11,4)", false},
        {"string", "integer", "string", false},
    };
    for (const auto& c : cases) {
        auto r = dk::check_type_changes(*schema_with(c.type, c.from, c.to));
        EXPECT_EQ(r.has_value(), c.ok) << c.from << " -> " << c.to;
        // The second condition keeps error() from being read on a result that holds a value, which
        // is the case when the expectation above has just failed.
        if (!c.ok && !r) {
            EXPECT_NE(r.error().message.find("column 'c'"), std::string::npos);
        }
    }
}
