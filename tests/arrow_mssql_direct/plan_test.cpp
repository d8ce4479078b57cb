// The direct column plan and the binding of batches to it.
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "arrow_mssql/write/direct/binding.hpp"
#include "arrow_mssql/write/direct/rows/append.hpp"

namespace quorvel::arrow_mssql {
namespace {

// Gives the column the same name on the Arrow and SQL Server sides and one nullable flag for both.
// The index is stored as passed, so callers must number the columns themselves.
ColumnMapping mapping(std::string name, std::size_t index, std::shared_ptr<arrow::DataType> type, PlannedSqlServerType planned,
                      bool nullable = true) {
    ColumnMapping m;
    m.arrow_name = m.mssql_name = std::move(name);
    m.arrow_field_index = index;
    m.arrow_data_type = std::move(type);
    m.mssql_type = planned;
    m.arrow_nullable = m.mssql_nullable = nullable;
    return m;
}

// Shared by the encoders built in these tests. Classifying a column or building a bare plan takes
// no policies, because the planned type in the mapping already settles the choice.
const SchemaPolicyOptions kPolicies{StringPolicy::nvarchar_max(), BinaryPolicy::varbinary_max(), TimezonePolicy::DateTimeOffset,
                                    NanosecondPolicy::RejectNon100ns, UInt64Policy::Decimal20_0, DecimalPolicy::NormalizeNegativeScale,
                                    Decimal256Policy::CheckedDowncast, FloatPolicy::RejectNonFinite, Date64Policy::TimestampDateTime2};

// The family depends on the pair of types, not on the Arrow type alone. A uint64 bound for bigint
// needs a range check, since values above 9223372036854775807 do not fit, while decimal(20, 0)
// holds its largest value, which has 20 digits.
TEST(DirectPlan, FamiliesOfPlannedColumns) {
    using K = DirectTypeFamily::Kind;
    auto uint_bigint = classify_direct_column(mapping("a", 0, arrow::uint64(), PlannedSqlServerType::bigint()));
    ASSERT_TRUE(uint_bigint.has_value());
    EXPECT_EQ(*uint_bigint, (DirectTypeFamily{K::Primitive, PrimitiveConversion::UInt64ToCheckedBigInt}));
    auto uint_decimal = classify_direct_column(mapping("a", 0, arrow::uint64(), PlannedSqlServerType::decimal(20, 0)));
    ASSERT_TRUE(uint_decimal.has_value());
    EXPECT_EQ(uint_decimal->kind, K::UInt64Decimal20_0);
    EXPECT_EQ(debug_text(*uint_decimal), "UInt64Decimal20_0");
    auto view = classify_direct_column(mapping("a", 0, arrow::utf8_view(), PlannedSqlServerType::nvarchar(Length::max())));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->kind, K::VariableWidth);

    auto encoder = build_direct_encoder({mapping("i", 0, arrow::int32(), PlannedSqlServerType::int_()),
                                         mapping("t", 1, arrow::timestamp(arrow::TimeUnit::MICRO), PlannedSqlServerType::datetime2(7)),
                                         mapping("b", 2, arrow::fixed_size_binary(16), PlannedSqlServerType::binary(16))},
                                        kPolicies);
    ASSERT_TRUE(encoder.has_value());
    // An int, a timestamp and a 16-byte binary all have a fixed size, so the plan reports no
    // variable width.
    EXPECT_FALSE(direct_plan_has_variable_width(**encoder));
    // A plan without columns is accepted and is not an error.
    auto empty = build_direct_encoder({}, kPolicies);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE((*empty)->columns.empty());
    EXPECT_FALSE(direct_plan_has_variable_width(**empty));
}

// Planning goes on past the first unsupported column and collects a finding for each. The
// supported column in the middle shows that a finding carries the mapping's own index: "y" is
// reported as 2, not as 1.
TEST(DirectPlan, UnsupportedMappingsAreNamedEach) {
    auto plan = build_direct_plan(std::vector{mapping("x", 0, arrow::int32(), PlannedSqlServerType::nvarchar(Length::max())),
                                              mapping("ok", 1, arrow::int32(), PlannedSqlServerType::int_()),
                                              mapping("y", 2, arrow::utf8(), PlannedSqlServerType::int_())});
    ASSERT_FALSE(plan.has_value());
    const auto* set = plan.error().diagnostics();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->diagnostics.size(), 2u);
    EXPECT_EQ(set->diagnostics[0].code, DiagnosticCode::DirectEncodingUnsupportedMapping);
    EXPECT_EQ(set->diagnostics[0].message, "direct encoding is not implemented yet for Arrow Int32 to SQL Server nvarchar(max)");
    EXPECT_EQ(set->diagnostics[0].field, (FieldRef{"x", 0}));
    // No batch has been seen while planning, so a finding names a field but no row.
    EXPECT_FALSE(set->diagnostics[0].row.has_value());
    EXPECT_EQ(set->diagnostics[1].field, (FieldRef{"y", 2}));
    EXPECT_NE(plan.error().get<MssqlWriteError::DirectEncoding>(), nullptr);

    // An invalid payload belongs to no single column, so its one diagnostic has no field.
    const auto invalid = direct_invalid_payload("broken");
    ASSERT_EQ(invalid.diagnostics()->diagnostics.size(), 1u);
    EXPECT_EQ(invalid.diagnostics()->diagnostics[0].code, DiagnosticCode::DirectEncodingInvalidPayload);
    EXPECT_FALSE(invalid.diagnostics()->diagnostics[0].field.has_value());
}

// Binding follows the array types of the batch, not those in the plan: columns planned as utf8 and
// binary arrive here as utf8_view and large_binary and get the kinds of the arrays. The
// timestamp's kind combines its unit with the offset target.
TEST(DirectBinding, RuntimeArraysPickTheirKind) {
    auto encoder = build_direct_encoder({mapping("s", 0, arrow::utf8(), PlannedSqlServerType::nvarchar(Length::max())),
                                         mapping("b", 1, arrow::binary(), PlannedSqlServerType::varbinary(Length::max())),
                                         mapping("t", 2, arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"),
                                                 PlannedSqlServerType::datetimeoffset(7))},
                                        kPolicies);
    ASSERT_TRUE(encoder.has_value());
    auto s = *arrow::json::ArrayFromJSONString(arrow::utf8_view(), R"(["a"])");
    auto b = *arrow::json::ArrayFromJSONString(arrow::large_binary(), R"(["a"])");
    auto t = *arrow::json::ArrayFromJSONString(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), "[0]");
    auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("s", arrow::utf8_view()), arrow::field("b", arrow::large_binary()),
                                                         arrow::field("t", t->type())}),
                                          1, {s, b, t});
    auto bound = bind_direct_columns(**encoder, *batch);
    ASSERT_TRUE(bound.has_value()) << bound.error().display();
    EXPECT_EQ(bound->columns[0].spec.kind, direct::BoundKind::Utf8View);
    EXPECT_EQ(bound->columns[1].spec.kind, direct::BoundKind::LargeBinary);
    EXPECT_EQ(bound->columns[2].spec.kind, direct::BoundKind::TimestampMillisecondOffset);

    // Only column 0 is present, so "b" at index 1 is the first planned column without an array.
    // The finding gives row 0 although the whole column is missing.
    auto narrow = arrow::RecordBatch::Make(arrow::schema({arrow::field("s", arrow::utf8_view())}), 1, {s});
    auto outside = bind_direct_columns(**encoder, *narrow);
    ASSERT_FALSE(outside.has_value());
    const auto& d = outside.error().diagnostics()->diagnostics.at(0);
    EXPECT_EQ(d.message, "planned direct column index is outside the runtime batch");
    EXPECT_EQ(d.code, DiagnosticCode::ValueTypeMismatch);
    EXPECT_EQ(d.row, 0u);
    EXPECT_EQ(d.field, (FieldRef{"b", 1}));
}

// A measurement belongs to the batch it was made from. Zero rows still measure one column but no
// payload, and so lead to no ranges.
TEST(DirectBinding, EmptyBatchesAndCountMismatches) {
    auto encoder = build_direct_encoder({mapping("i", 0, arrow::int32(), PlannedSqlServerType::int_())}, kPolicies);
    ASSERT_TRUE(encoder.has_value());
    auto schema = arrow::schema({arrow::field("i", arrow::int32())});
    auto empty = arrow::RecordBatch::Make(schema, 0, {*arrow::json::ArrayFromJSONString(arrow::int32(), "[]")});
    auto m = measure_direct_batch(**encoder, *empty);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->column_count, 1u);
    EXPECT_EQ(m->payload_length, 0u);
    EXPECT_TRUE(plan_row_ranges(*m, kDirectRangeByteLimit)->empty());

    auto three = arrow::RecordBatch::Make(schema, 3, {*arrow::json::ArrayFromJSONString(arrow::int32(), "[1, 2, 3]")});
    auto two = arrow::RecordBatch::Make(schema, 2, {*arrow::json::ArrayFromJSONString(arrow::int32(), "[1, 2]")});
    auto measured = measure_direct_batch(**encoder, *two);
    ASSERT_TRUE(measured.has_value());
    // Row 0 exists in both batches, yet the call is refused: the row counts of the measurement and
    // the batch are compared as a whole, not just for the requested range.
    auto mismatch = encode_direct_range(**encoder, *three, *measured, 0, 1);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().diagnostics()->diagnostics.at(0).message,
              "measured row count 2 does not match runtime batch row count 3");
    // Asking for zero rows succeeds with an empty payload.
    EXPECT_TRUE(encode_direct_range(**encoder, *two, *measured, 0, 0)->payload.empty());
}

}  // namespace
}  // namespace quorvel::arrow_mssql
