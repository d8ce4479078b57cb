/*
 * Tests project_schema, which turns an optional list of column indexes into a projected Arrow
 * schema with its column names, or into an error that carries the source name and table URI. The
 * cases separate no projection from an empty one and fix which error wins when a list has several.
 */
#include "query_engine/planning/projection.hpp"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

namespace quorvel::query_engine {
namespace {

// Carries schema-level metadata so that a test can check that projecting keeps it.
std::shared_ptr<arrow::Schema> three() {
  return arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8()),
                        arrow::field("c", arrow::float64())},
                       arrow::key_value_metadata({"k"}, {"v"}));
}

TEST(ProjectSchema, NoProjectionSharesTheSchema) {
  auto schema = three();
  auto p = project_schema("src", "file:///t", schema, std::nullopt);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->indexes.has_value());
  EXPECT_FALSE(p->column_names.has_value());
  // Compares pointers: without a projection the same schema object is passed on, not an equal
  // copy.
  EXPECT_EQ(p->projected_schema.get(), schema.get());
}

TEST(ProjectSchema, ReorderAndEmpty) {
  auto p = project_schema("src", "file:///t", three(), std::vector<std::uint64_t>{2, 0});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p->column_names, (std::vector<std::string>{"c", "a"}));
  ASSERT_EQ(p->projected_schema->num_fields(), 2);
  EXPECT_EQ(p->projected_schema->field(0)->name(), "c");
  EXPECT_EQ(p->projected_schema->field(1)->type()->id(), arrow::Type::INT32);
  ASSERT_NE(p->projected_schema->metadata(), nullptr);
  EXPECT_EQ(p->projected_schema->metadata()->Get("k").ValueOr(""), "v");

  // An empty list is a real projection to zero columns, so column_names is present but empty,
  // unlike the std::nullopt case.
  auto empty = project_schema("src", "file:///t", three(), std::vector<std::uint64_t>{});
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->column_names.has_value());
  EXPECT_TRUE(empty->column_names->empty());
  EXPECT_EQ(empty->projected_schema->num_fields(), 0);
}

TEST(ProjectSchema, Failures) {
  struct Case {
    std::vector<std::uint64_t> list;
    std::string reason;
  };
  // Duplicates are looked for in the whole list before bounds are checked. In {7, 1, 1} the 7 is
  // out of range for three fields and comes first, yet the repeated 1 is reported; in {0, 9, 0}
  // the 9 loses in the same way. Index 3 is the first one past the end.
  const Case cases[] = {
      {{7, 1, 1}, "projection index 1 is duplicated"},
      {{3}, "projection index 3 is out of bounds for schema with 3 fields"},
      {{0, 9, 0}, "projection index 0 is duplicated"},
  };
  for (const auto& c : cases) {
    auto p = project_schema("src", "file:///t", three(), c.list);
    ASSERT_FALSE(p.has_value());
    auto* e = p.error().get_if<report::CoreError::DeltaScanProjection>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->source_name, "src");
    EXPECT_EQ(e->table_uri, "file:///t");
  }
}

}  // namespace
}  // namespace quorvel::query_engine
