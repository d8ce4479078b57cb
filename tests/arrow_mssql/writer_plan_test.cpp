#include <gtest/gtest.h>

#include <arrow/api.h>

#include "arrow_mssql/write/writer.hpp"
#include "helpers.hpp"

namespace quorvel::arrow_mssql {
namespace {

using P = PlannedSqlServerType;
using test::mapping;

std::shared_ptr<arrow::RecordBatch> empty_batch(std::shared_ptr<arrow::Schema> schema) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const auto& f : schema->fields()) columns.push_back(*arrow::MakeEmptyArray(f->type()));
  return arrow::RecordBatch::Make(std::move(schema), 0, std::move(columns));
}

std::vector<ColumnMapping> two_columns() {
  return {mapping("a", arrow::int32(), P::int_(), 0, false), mapping("b", arrow::utf8(), P::nvarchar(Length::max()), 1)};
}

std::string failure(const std::expected<void, MssqlWriteError>& r, std::optional<FieldRef>* field = nullptr) {
  if (r) return "ok";
  const auto& d = r.error().get<MssqlWriteError::ValueConversion>()->diagnostics.diagnostics;
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, DiagnosticCode::SchemaMismatch);
  if (field != nullptr) *field = d[0].field;
  return d[0].message;
}

TEST(WriterPlan, BackendsResolve) {
  auto baseline = build_writer_plan(WriteBackend::BaselineTokenRow, test::permissive_policies(), two_columns());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->backend, WriteBackend::BaselineTokenRow);
  EXPECT_EQ(baseline->direct_encoder, nullptr);
  EXPECT_EQ(baseline->mappings.size(), 2u);
  EXPECT_EQ(baseline->stats, (BatchWriteStats{0, 0}));
  // Auto asks for the direct encoder: the result is its plan or its error, never a token-row fallback.
  auto automatic = build_writer_plan(WriteBackend::Auto, test::permissive_policies(), two_columns());
  if (automatic) {
    EXPECT_EQ(automatic->backend, WriteBackend::DirectRawBulk);
    EXPECT_NE(automatic->direct_encoder, nullptr);
  }
}

TEST(WriterPlan, CountersSaturate) {
  auto plan = *build_writer_plan(WriteBackend::BaselineTokenRow, test::permissive_policies(), {});
  EXPECT_EQ(record_accepted_batch(plan, 0), (BatchWriteStats{0, 1}));
  plan.stats.accepted_rows = UINT64_MAX - 10;
  EXPECT_EQ(record_accepted_batch(plan, 100), (BatchWriteStats{UINT64_MAX, 2}));
}

TEST(BatchChecks, FieldCounts) {
  const auto maps = two_columns();
  std::optional<FieldRef> field;
  EXPECT_EQ(failure(validate_batch_schema(*empty_batch(arrow::schema({arrow::field("a", arrow::int32(), false)})), maps), &field),
            "planned column index 1 is outside runtime schema with 1 field(s)");
  EXPECT_EQ(field, (FieldRef{"b", 1}));
  auto three = arrow::schema({arrow::field("a", arrow::int32(), false), arrow::field("b", arrow::utf8()),
                              arrow::field("c", arrow::int8())});
  EXPECT_EQ(failure(validate_batch_columns(*empty_batch(three), maps), &field),
            "runtime schema has 3 field(s) but mappings contain 2 field(s)");
  EXPECT_FALSE(field.has_value());
}

TEST(BatchChecks, TypeAcceptance) {
  const auto maps = two_columns();
  for (auto t : {arrow::large_utf8(), arrow::utf8_view()}) {
    EXPECT_EQ(failure(validate_batch_schema(*empty_batch(arrow::schema({arrow::field("a", arrow::int32(), false),
                                                                        arrow::field("b", t)})),
                                            maps)),
              "ok");
  }
  const std::vector<ColumnMapping> bin = {mapping("x", arrow::binary(), P::varbinary(Length::max()))};
  EXPECT_EQ(failure(validate_batch_columns(*empty_batch(arrow::schema({arrow::field("x", arrow::fixed_size_binary(4))})), bin)),
            "runtime Arrow type FixedSizeBinary(4) does not match planned Arrow type Binary");
  EXPECT_EQ(failure(validate_batch_columns(*empty_batch(arrow::schema({arrow::field("x", arrow::binary_view())})), bin)), "ok");
  const std::vector<ColumnMapping> ts = {
      mapping("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), P::datetimeoffset(7))};
  EXPECT_EQ(failure(validate_batch_schema(
                *empty_batch(arrow::schema({arrow::field("t", arrow::timestamp(arrow::TimeUnit::MICRO))})), ts)),
            "runtime Arrow type Timestamp(Microsecond, None) does not match planned Arrow type Timestamp(Microsecond, "
            "Some(\"UTC\"))");
}

TEST(BatchChecks, NamesPositionsNullability) {
  const auto maps = two_columns();
  auto nullable_a = arrow::schema({arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::utf8())});
  EXPECT_EQ(failure(validate_batch_schema(*empty_batch(nullable_a), maps)),
            "runtime Arrow nullability true does not match planned Arrow nullability false");
  EXPECT_EQ(failure(validate_batch_columns(*empty_batch(nullable_a), maps)), "ok");
  auto swapped = arrow::schema({arrow::field("b", arrow::utf8()), arrow::field("a", arrow::int32(), false)});
  EXPECT_EQ(failure(validate_batch_schema(*empty_batch(swapped), maps)),
            "runtime Arrow field name b does not match planned Arrow field name a");
  std::optional<FieldRef> field;
  auto upper = arrow::schema({arrow::field("A", arrow::int32(), false), arrow::field("b", arrow::utf8())});
  EXPECT_EQ(failure(validate_batch_schema(*empty_batch(upper), maps), &field),
            "runtime Arrow field name A does not match planned Arrow field name a");
  EXPECT_EQ(field, (FieldRef{"a", 0}));
  auto out_of_order = maps;
  out_of_order[0].arrow_field_index = 1;
  out_of_order[1].arrow_field_index = 0;
  auto good = arrow::schema({arrow::field("a", arrow::int32(), false), arrow::field("b", arrow::utf8())});
  EXPECT_EQ(failure(validate_batch_columns(*empty_batch(good), out_of_order)),
            "mapping position 0 does not match planned Arrow field index 1");
}

// The first null of a field declared not nullable, in row order (then field order); nullable
// fields are not looked at. Expected places are those built into the arrays below.
TEST(BatchChecks, NullsInFieldsDeclaredNotNullable) {
  auto ints = [](std::vector<std::optional<int>> values) {
    arrow::Int32Builder b;
    for (auto v : values) (void)(v ? b.Append(*v) : b.AppendNull());
    return *b.Finish();
  };
  const std::vector<ColumnMapping> maps = {mapping("a", arrow::int32(), P::int_(), 0, false),
                                           mapping("b", arrow::int32(), P::int_(), 1, true),
                                           mapping("c", arrow::int32(), P::int_(), 2, false)};
  auto schema = arrow::schema({arrow::field("a", arrow::int32(), false), arrow::field("b", arrow::int32()),
                               arrow::field("c", arrow::int32(), false)});
  auto batch = [&](std::vector<std::optional<int>> a, std::vector<std::optional<int>> b,
                   std::vector<std::optional<int>> c) {
    return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(a.size()), {ints(a), ints(b), ints(c)});
  };
  struct Case {
    std::shared_ptr<arrow::RecordBatch> batch;
    std::optional<FieldRef> field;
    std::uint64_t row;
  };
  const Case cases[] = {
      {batch({1, 2, 3}, {std::nullopt, std::nullopt, 3}, {1, 2, 3}), std::nullopt, 0},  // only the nullable one
      {batch({1, 2, std::nullopt}, {1, 2, 3}, {1, 2, 3}), FieldRef{"a", 0}, 2},
      {batch({1, 2, std::nullopt}, {1, 2, 3}, {1, std::nullopt, 3}), FieldRef{"c", 2}, 1},  // the earlier row
      {batch({1, std::nullopt, 3}, {1, 2, 3}, {1, std::nullopt, 3}), FieldRef{"a", 0}, 1},  // same row: first field
  };
  for (const auto& c : cases) {
    auto r = refuse_nulls_in_non_nullable_fields(*c.batch, maps);
    ASSERT_EQ(r.has_value(), !c.field.has_value());
    if (!c.field) continue;
    const auto& d = r.error().get<MssqlWriteError::ValueConversion>()->diagnostics.diagnostics;
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].code, DiagnosticCode::NullInNonNullableColumn);
    EXPECT_EQ(d[0].field, c.field);
    EXPECT_EQ(d[0].row, std::optional<std::uint64_t>(c.row));
    EXPECT_EQ(d[0].message, "null value in a field the output schema declares not nullable");
  }
}

}  // namespace
}  // namespace quorvel::arrow_mssql
