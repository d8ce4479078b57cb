/*
 * Tests how a provider's Arrow field is paired with a field of a Parquet file and how the file's
 * array is then brought to the provider's type. Matching by field id finds the position, planning
 * decides whether a cast is permitted, and reshaping carries it out. Failures come back as error
 * text in the result, so the tests check the wording as well as the outcome.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/schema.h>

#include "table_formats/delta/kernel/field_matching.hpp"

namespace quorvel::delta::kernel {
namespace {

// The physical type stays INT32 whatever Arrow types are under test, so in the cases table only
// the Arrow fields vary. A field id of -1 is how Parquet marks a node without one.
parquet::schema::NodePtr leaf(const std::string& name, int field_id = -1) {
  return parquet::schema::PrimitiveNode::Make(name, parquet::Repetition::OPTIONAL, parquet::Type::INT32,
                                              parquet::ConvertedType::NONE, -1, -1, -1, field_id);
}

// Takes the id as text so that malformed ids can be tested too; WithMetadata returns a new field
// and leaves f as it was.
std::shared_ptr<arrow::Field> with_id(std::shared_ptr<arrow::Field> f, const std::string& id) {
  return f->WithMetadata(arrow::key_value_metadata({"PARQUET:field_id"}, {id}));
}

TEST(FieldMatching, PermittedWideningsAndRefusals) {
  struct Case {
    std::shared_ptr<arrow::DataType> file, provider;
    bool cast;  // else refused
  };
  // A decimal target needs room for the source's whole digits and for its scale. int8 reaches 127,
  // so precision 3 is enough and 2 is not. decimal(10,2) has 8 whole digits: (12,3) leaves 9 and
  // (11,3) leaves 8, but (11,4) leaves 7, and (12,1) gives up a fraction digit.
  const std::vector<Case> cases = {
      {arrow::int32(), arrow::int64(), true},
      {arrow::int8(), arrow::decimal128(3, 0), true},
      {arrow::int8(), arrow::decimal128(2, 0), false},
      {arrow::decimal128(10, 2), arrow::decimal128(12, 3), true},
      {arrow::decimal128(10, 2), arrow::decimal128(11, 3), true},
      {arrow::decimal128(10, 2), arrow::decimal128(11, 4), false},
      {arrow::decimal128(10, 2), arrow::decimal128(12, 1), false},
      {arrow::date32(), arrow::timestamp(arrow::TimeUnit::MICRO), true},
      {arrow::date32(), arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false},
      {arrow::int64(), arrow::float64(), false},
      {arrow::float64(), arrow::float32(), false},
      {arrow::large_utf8(), arrow::utf8(), true},
  };
  auto node = leaf("c");
  for (const auto& c : cases) {
    auto plan = plan_field_reshape(arrow::Field("c", c.provider), arrow::Field("c", c.file), *node, "c");
    ASSERT_EQ(plan.has_value(), c.cast) << c.file->ToString() << " -> " << c.provider->ToString();
    if (plan) {
      EXPECT_EQ(plan->kind, FieldReshapePlan::Kind::Cast);
    }
  }
  auto refused = plan_field_reshape(arrow::Field("c", arrow::float64()), arrow::Field("c", arrow::int64()), *node, "c");
  EXPECT_EQ(refused.error(), "provider field 'c' expected Parquet type double but found int64");
}

TEST(FieldMatching, FieldIdsWinOverNamesAndMustBeUnique) {
  // roots holds bare pointers, so owned has to outlive it.
  std::vector<parquet::schema::NodePtr> owned = {leaf("a", 7), leaf("b", 8)};
  std::vector<const parquet::schema::Node*> roots = {owned[0].get(), owned[1].get()};
  auto file = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::int32())});
  auto m = match_parquet_field_by_id(*with_id(arrow::field("b", arrow::int32()), "+7"), roots, *file);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->index, 0u);  // id 7, not the name b
  // A leading plus sign parses, as "+7" above shows, but a trailing space is not trimmed away.
  auto bad = match_parquet_field_by_id(*with_id(arrow::field("b", arrow::int32()), "7 "), roots, *file);
  EXPECT_EQ(bad.error(), "invalid provider field id metadata on 'b': invalid digit found in string");
  auto empty = match_parquet_field_by_id(*with_id(arrow::field("b", arrow::int32()), ""), roots, *file);
  EXPECT_EQ(empty.error(), "invalid provider field id metadata on 'b': cannot parse integer from empty string");
  std::vector<parquet::schema::NodePtr> twice = {leaf("a", 7), leaf("b", 7)};
  std::vector<const parquet::schema::Node*> twice_roots = {twice[0].get(), twice[1].get()};
  auto dup = match_parquet_field_by_id(*with_id(arrow::field("a", arrow::int32()), "7"), twice_roots, *file);
  EXPECT_EQ(dup.error(), "multiple Parquet fields matched provider field id 7");
  // The outer result succeeds and the inner optional is empty: finding no match is not an error.
  auto missing = match_parquet_field_by_id(*arrow::field("z", arrow::int32()), roots, *file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(FieldMatching, CastsNeverLoseDataSilently) {
  // Nanoseconds that are not whole microseconds cannot become microseconds without loss.
  arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::NANO), arrow::default_memory_pool());
  ASSERT_TRUE(b.Append(1'000).ok());
  // 1,000 ns is exactly 1 us, but 1,001 ns leaves 1 ns over, and that one value fails the whole
  // cast.
  ASSERT_TRUE(b.Append(1'001).ok());
  std::shared_ptr<arrow::Array> ns;
  ASSERT_TRUE(b.Finish(&ns).ok());
  FieldReshapePlan plan;
  plan.kind = FieldReshapePlan::Kind::Cast;
  plan.cast_to = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  auto out = reshape_array(ns, arrow::Field("t", plan.cast_to), plan);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("would lose data"), std::string::npos);
  auto exact = reshape_array(ns->Slice(0, 1), arrow::Field("t", plan.cast_to), plan);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(std::static_pointer_cast<arrow::TimestampArray>(*exact)->Value(0), 1);
}

}  // namespace
}  // namespace quorvel::delta::kernel
