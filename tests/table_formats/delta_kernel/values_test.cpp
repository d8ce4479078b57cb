/*
 * Checks how text from the Delta log becomes typed values. Partition values are parsed by their
 * declared type and compared with Arrow scalars; the record count is read from a file's statistics
 * JSON. The two fail differently: bad partition text gives an error that quotes the text, while
 * bad statistics just give no count.
 */
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include "table_formats/delta/kernel/stats.hpp"
#include "table_formats/delta/kernel/values.hpp"

namespace dk = quorvel::delta::kernel;

namespace {

// Dereferences the parse result unchecked, so the name must be a valid primitive type.
dk::DataTypePtr type(const char* name) { return *dk::parse_type_json(nlohmann::json(name)); }

}  // namespace

TEST(DeltaPartitionValues, TypedFromTheirTextForms) {
    // A missing text and an empty text both mean null, even for a string column, so an empty
    // string cannot be told from null here. Each null still carries the column's type.
    struct Case {
        const char* type;
        std::optional<std::string> text;
        std::shared_ptr<arrow::Scalar> expected;
    } cases[] = {
        {"string", "a b/c=d", std::make_shared<arrow::StringScalar>("a b/c=d")},
        {"string", "", arrow::MakeNullScalar(arrow::utf8())},
        {"string", std::nullopt, arrow::MakeNullScalar(arrow::utf8())},
        {"long", "-9223372036854775808", std::make_shared<arrow::Int64Scalar>(INT64_MIN)},
        {"integer", "42", std::make_shared<arrow::Int32Scalar>(42)},
        {"short", "-7", std::make_shared<arrow::Int16Scalar>(-7)},
        {"byte", "127", std::make_shared<arrow::Int8Scalar>(127)},
        {"double", "1.5", std::make_shared<arrow::DoubleScalar>(1.5)},
        {"float", "-0.25", std::make_shared<arrow::FloatScalar>(-0.25f)},
        {"boolean", "true", std::make_shared<arrow::BooleanScalar>(true)},
        {"date", "1970-01-02", std::make_shared<arrow::Date32Scalar>(1)},
        {"date", "1969-12-31", std::make_shared<arrow::Date32Scalar>(-1)},
        {"timestamp", "1970-01-01 00:00:01.5", std::make_shared<arrow::TimestampScalar>(1500000, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"))},
        {"timestamp", "1970-01-01T00:00:00.000001Z", std::make_shared<arrow::TimestampScalar>(1, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"))},
        {"timestamp", "1970-01-01T01:00:00+01:00", std::make_shared<arrow::TimestampScalar>(0, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"))},
        {"timestamp_ntz", "2021-02-03 04:05:06", std::make_shared<arrow::TimestampScalar>(1612325106000000, arrow::timestamp(arrow::TimeUnit::MICRO))},
        {"decimal(5,2)", "1.5", std::make_shared<arrow::Decimal128Scalar>(arrow::Decimal128(150), arrow::decimal128(5, 2))},
        {"decimal(5,2)", "-123.45", std::make_shared<arrow::Decimal128Scalar>(arrow::Decimal128(-12345), arrow::decimal128(5, 2))},
        {"binary", std::string("\x01\x02", 2), std::make_shared<arrow::BinaryScalar>(std::string("\x01\x02", 2))},
    };
    for (const auto& c : cases) {
        auto v = dk::parse_partition_value(c.text, *type(c.type));
        ASSERT_TRUE(v) << c.type << " " << c.text.value_or("<null>") << ": " << v.error().message;
        // Equality covers the type as well as the value, so time unit, zone, precision and scale
        // have to match. Decimals are compared unscaled: "1.5" as decimal(5,2) is 150. Timestamps
        // count microseconds, so 1.5 seconds is 1500000, and 01:00 at +01:00 is midnight UTC,
        // hence 0. A timestamp text without a zone is read as UTC. Dates count days from
        // 1970-01-01, which makes the day before it -1.
        EXPECT_TRUE((*v)->Equals(*c.expected)) << c.type << " " << (*v)->ToString() << " vs " << c.expected->ToString();
    }
}

TEST(DeltaPartitionValues, InvalidTextsAreErrors) {
    // 2147483648 and 128 lie one past the largest value of their types. decimal(3,1) has room for
    // two whole digits, so 123.4 does not fit, and 1.25 would need rounding at scale 1, which is
    // refused. 2021-02-30 has the right form but is no real day. Year 67536 is 65536 + 2000, so a
    // 16-bit year would turn it into 2000.
    struct Case {
        const char* type;
        const char* text;
    } cases[] = {
        {"integer", "2147483648"}, {"byte", "128"},        {"long", "1.0"},          {"boolean", "yes"},
        {"date", "2021-02-30"},    {"date", "2021/01/01"}, {"timestamp", "noon"},    {"decimal(3,1)", "123.4"},
        {"decimal(5,1)", "1.25"},  {"double", "1,5"},
        // Years past what a calendar date holds are refused, not wrapped into another year.
        {"date", "67536-01-01"},   {"timestamp", "999999-01-01 00:00:00"}, {"timestamp_ntz", "-99999-01-01T00:00:00"},
    };
    for (const auto& c : cases) {
        auto v = dk::parse_partition_value(std::string(c.text), *type(c.type));
        ASSERT_FALSE(v) << c.type << " " << c.text;
        // The message has to quote the rejected text, so that the bad value can be found in the
        // log.
        EXPECT_NE(v.error().message.find(c.text), std::string::npos) << v.error().message;
    }
}

TEST(DeltaStats, NumRecordsRule) {
    // The count is given only if the whole text is a valid JSON object: the truncated row has
    // already shown numRecords 5 and still yields nothing. A repeated key is refused even when
    // both values agree. Zero is a real count and differs from having none. Members nested under
    // minValues or maxValues do not disturb the result, nor does the position of the key.
    struct Case {
        const char* json;
        std::optional<uint64_t> expected;
    } cases[] = {
        {R"({"numRecords":5,"minValues":{"a":1},"maxValues":{"a":{"b":"x"}},"nullCount":{"a":0}})", 5},
        {R"({"minValues":{},"numRecords":0})", 0},
        {R"({"numRecords":-1})", std::nullopt},
        {R"({"numRecords":1.5})", std::nullopt},
        {R"({"numRecords":"5"})", std::nullopt},
        {R"({"numRecords":5,"numRecords":5})", std::nullopt},
        {R"({"maxValues":{}})", std::nullopt},
        {R"({"numRecords":5,"minValues":{)", std::nullopt},
        {R"([5])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dk::stats_num_records(c.json), c.expected) << c.json;
}
