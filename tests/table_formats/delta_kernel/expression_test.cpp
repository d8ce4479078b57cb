#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <map>

#include "table_formats/delta/kernel/expression.hpp"

namespace dk = quorvel::delta::kernel;

namespace {

std::shared_ptr<arrow::Scalar> i64(int64_t v) { return std::make_shared<arrow::Int64Scalar>(v); }
dk::ExprPtr lit(int64_t v) { return dk::literal(i64(v)); }

struct ColumnStats {
    std::shared_ptr<arrow::Scalar> min, max, exact;
    std::optional<int64_t> nulls;
};

class MapStats final : public dk::SkippingStats {
public:
    MapStats(std::map<std::string, ColumnStats> cols, std::optional<int64_t> rows) : cols_(std::move(cols)), rows_(rows) {}
    std::shared_ptr<arrow::Scalar> exact(const std::vector<std::string>& c) const override { return get(c).exact; }
    std::shared_ptr<arrow::Scalar> min(const std::vector<std::string>& c, const arrow::DataType&) const override { return get(c).min; }
    std::shared_ptr<arrow::Scalar> max(const std::vector<std::string>& c, const arrow::DataType&) const override { return get(c).max; }
    std::optional<int64_t> null_count(const std::vector<std::string>& c) const override { return get(c).nulls; }
    std::optional<int64_t> row_count() const override { return rows_; }

private:
    ColumnStats get(const std::vector<std::string>& c) const {
        auto it = cols_.find(c.at(0));
        return it == cols_.end() ? ColumnStats{} : it->second;
    }
    std::map<std::string, ColumnStats> cols_;
    std::optional<int64_t> rows_;
};

}  // namespace

TEST(DeltaSkipping, DecidesFromBoundsNullCountsAndExactValues) {
    auto x = dk::column("x");
    auto p = dk::column("p");
    auto null_long = arrow::MakeNullScalar(arrow::int64());
    struct Case {
        const char* name;
        dk::ExprPtr predicate;
        ColumnStats xs;
        ColumnStats ps;
        std::optional<int64_t> rows;
        bool expected;
    } cases[] = {
        {"eq below range", dk::equal(x, lit(5)), {i64(0), i64(4), nullptr, 0}, {}, 10, false},
        {"eq inside range", dk::equal(x, lit(5)), {i64(5), i64(9), nullptr, 0}, {}, 10, true},
        {"eq above range", dk::equal(x, lit(5)), {i64(10), i64(20), nullptr, 0}, {}, 10, false},
        {"eq literal on the left", dk::equal(lit(5), x), {i64(10), i64(20), nullptr, 0}, {}, 10, false},
        {"lt at min", dk::less_than(x, lit(3)), {i64(3), i64(9), nullptr, 0}, {}, 10, false},
        {"gt at max", dk::greater_than(x, lit(9)), {i64(3), i64(9), nullptr, 0}, {}, 10, false},
        {"literal gt column", dk::greater_than(lit(3), x), {i64(3), i64(9), nullptr, 0}, {}, 10, false},
        {"no stats keeps", dk::equal(x, lit(5)), {}, {}, std::nullopt, true},
        {"not eq on constant file", dk::not_(dk::equal(x, lit(5))), {i64(5), i64(5), nullptr, std::nullopt}, {}, 10, false},
        {"not eq on varied file", dk::not_(dk::equal(x, lit(5))), {i64(5), i64(6), nullptr, 0}, {}, 10, true},
        {"is null without nulls", dk::is_null(x), {i64(1), i64(2), nullptr, 0}, {}, 10, false},
        {"is null with nulls", dk::is_null(x), {i64(1), i64(2), nullptr, 3}, {}, 10, true},
        {"not null all null", dk::not_(dk::is_null(x)), {nullptr, nullptr, nullptr, 10}, {}, 10, false},
        {"all null compare", dk::equal(x, lit(1)), {nullptr, nullptr, nullptr, 10}, {}, 10, false},
        {"partition eq match", dk::equal(p, lit(1)), {}, {nullptr, nullptr, i64(1), std::nullopt}, 10, true},
        {"partition eq miss", dk::equal(p, lit(1)), {}, {nullptr, nullptr, i64(2), std::nullopt}, 10, false},
        {"partition null compare", dk::equal(p, lit(1)), {}, {nullptr, nullptr, null_long, std::nullopt}, 10, false},
        {"partition null not-eq", dk::not_(dk::equal(p, lit(1))), {}, {nullptr, nullptr, null_long, std::nullopt}, 10, false},
        {"partition is null", dk::is_null(p), {}, {nullptr, nullptr, null_long, std::nullopt}, 10, true},
        {"and prunes", dk::and_({dk::equal(p, lit(2)), dk::equal(x, lit(5))}), {i64(5), i64(9), nullptr, 0}, {nullptr, nullptr, i64(1), std::nullopt}, 10, false},
        {"or keeps", dk::or_({dk::equal(p, lit(2)), dk::equal(x, lit(5))}), {i64(5), i64(9), nullptr, 0}, {nullptr, nullptr, i64(1), std::nullopt}, 10, true},
        {"false literal", dk::boolean_literal(false), {}, {}, 10, false},
        {"empty or", dk::or_({}), {}, {}, 10, false},
        {"empty and", dk::and_({}), {}, {}, 10, true},
    };
    for (const auto& c : cases) {
        MapStats stats({{"x", c.xs}, {"p", c.ps}}, c.rows);
        EXPECT_EQ(dk::may_match(*c.predicate, stats), c.expected) << c.name << ": " << c.predicate->to_string();
    }
}

TEST(DeltaSkipping, ComparesAcrossNumericAndTimeTypes) {
    struct Case {
        std::shared_ptr<arrow::Scalar> a, b;
        std::optional<int> expected;
    } cases[] = {
        {std::make_shared<arrow::Int32Scalar>(3), i64(4), -1},
        {std::make_shared<arrow::DoubleScalar>(2.5), i64(2), 1},
        {std::make_shared<arrow::Decimal128Scalar>(arrow::Decimal128(150), arrow::decimal128(5, 2)),
         std::make_shared<arrow::Decimal128Scalar>(arrow::Decimal128(15), arrow::decimal128(4, 1)), 0},
        {std::make_shared<arrow::Date32Scalar>(1), std::make_shared<arrow::TimestampScalar>(86400000000LL, arrow::timestamp(arrow::TimeUnit::MICRO)), 0},
        {std::make_shared<arrow::StringScalar>("b"), std::make_shared<arrow::StringScalar>("ab"), 1},
        {std::make_shared<arrow::DoubleScalar>(std::nan("")), i64(1), std::nullopt},
        {std::make_shared<arrow::StringScalar>("1"), i64(1), std::nullopt},
        {arrow::MakeNullScalar(arrow::int64()), i64(1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dk::compare_scalars(*c.a, *c.b), c.expected) << c.a->ToString() << " vs " << c.b->ToString();
}

TEST(DeltaExpression, EvaluatesPredicatesWithThreeValuedLogic) {
    arrow::Int64Builder xb;
    ASSERT_TRUE(xb.AppendValues({1, 5, 7}).ok());
    ASSERT_TRUE(xb.AppendNull().ok());
    auto xs = xb.Finish().ValueOrDie();
    arrow::StringBuilder sb;
    ASSERT_TRUE(sb.AppendValues({"a", "b"}).ok());
    ASSERT_TRUE(sb.AppendNull().ok());
    ASSERT_TRUE(sb.Append("d").ok());
    auto ss = sb.Finish().ValueOrDie();
    auto inner = arrow::StructArray::Make({xs}, {arrow::field("y", arrow::int64())}).ValueOrDie();
    auto batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("x", arrow::int64()), arrow::field("s", arrow::utf8()), arrow::field("n", inner->type())}), 4,
        {xs, ss, inner});

    // (x > 1 AND s IS NOT NULL) OR n.y = 1
    auto pred = dk::or_({dk::and_({dk::greater_than(dk::column("x"), lit(1)), dk::not_(dk::is_null(dk::column("s")))}),
                         dk::equal(dk::column_path({"n", "y"}), lit(1))});
    auto mask = dk::evaluate_predicate(*pred, *batch);
    ASSERT_TRUE(mask) << mask.error().message;
    ASSERT_EQ((*mask)->length(), 4);
    // row 0: F AND T -> F, OR y=1 T -> T; row 1: T; row 2: T AND F -> F, OR F -> F; row 3: null AND T -> null, OR null -> null
    EXPECT_TRUE((*mask)->Value(0));
    EXPECT_TRUE((*mask)->Value(1));
    EXPECT_FALSE((*mask)->IsNull(2));
    EXPECT_FALSE((*mask)->Value(2));
    EXPECT_TRUE((*mask)->IsNull(3));

    auto constant = dk::evaluate_predicate(*dk::boolean_literal(true), *batch);
    ASSERT_TRUE(constant);
    EXPECT_EQ((*constant)->true_count(), 4);

    auto missing = dk::evaluate_predicate(*dk::equal(dk::column("nope"), lit(1)), *batch);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("'nope'"), std::string::npos);
}

TEST(DeltaExpression, TransformAddsPartitionValuesRenamesAndWidens) {
    arrow::Int32Builder b;
    ASSERT_TRUE(b.AppendValues({1, 2, 3}).ok());
    auto col = b.Finish().ValueOrDie();
    auto physical = arrow::RecordBatch::Make(arrow::schema({arrow::field("col-a", arrow::int32())}), 3, {col});
    auto logical = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("p", arrow::utf8())});
    auto transform = dk::struct_of({dk::column("col-a"), dk::literal(std::make_shared<arrow::StringScalar>("x"))});
    auto out = dk::apply_transform(transform, physical, logical);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE((*out)->schema()->Equals(*logical));
    EXPECT_EQ((*out)->num_rows(), 3);
    EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*out)->column(0))->Value(2), 3);
    EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>((*out)->column(1))->GetString(1), "x");

    auto unchanged = dk::apply_transform(nullptr, physical, logical);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->get(), physical.get());

    auto bad = dk::apply_transform(dk::struct_of({dk::column("col-a")}), physical, logical);
    EXPECT_FALSE(bad);
}

// Column mapping renames fields at every depth; the transform keeps nested data by position. The
// input is a slice (offset 1) of columns with nulls at every level, so a validity bitmap taken
// without its offset shows up as wrong nulls.
TEST(DeltaExpression, TransformRenamesNestedFieldsOnSlicedInput) {
    struct Case {
        std::shared_ptr<arrow::DataType> logical;
        std::string json;  // logical field names; the physical ones are "col-" + name
    };
    auto s = [](std::vector<std::shared_ptr<arrow::Field>> f) { return arrow::struct_(std::move(f)); };
    const std::vector<Case> cases = {
        {s({arrow::field("a", arrow::int32()), arrow::field("b", s({arrow::field("c", arrow::utf8())}))}),
         R"([null, {"a": 1, "b": {"c": "x"}}, null, {"a": null, "b": null}, {"a": 4, "b": {"c": null}}])"},
        {arrow::list(s({arrow::field("p", arrow::int32()), arrow::field("q", arrow::utf8())})),
         R"([[{"p": 0, "q": "z"}], null, [{"p": 1, "q": null}, null, {"p": 2, "q": "y"}], [], [{"p": 3, "q": "w"}]])"},
        {arrow::map(arrow::utf8(), s({arrow::field("v", arrow::int32())})),
         R"([[["k0", {"v": 0}]], [["k1", null], ["k2", {"v": 2}]], null, [["k3", {"v": null}]], []])"},
        {arrow::list(s({arrow::field("w", s({arrow::field("u", arrow::int32())}))})),
         R"([null, [{"w": {"u": 1}}, {"w": null}, null], [{"w": {"u": 2}}], null, [{"w": {"u": 3}}]])"},
    };
    for (const auto& c : cases) {
        const std::string physical_json = std::regex_replace(c.json, std::regex(R"re("(\w+)":)re"), R"("col-$1":)");
        std::function<std::shared_ptr<arrow::DataType>(const std::shared_ptr<arrow::DataType>&)> rename =
            [&](const std::shared_ptr<arrow::DataType>& t) -> std::shared_ptr<arrow::DataType> {
            if (t->id() == arrow::Type::STRUCT) {
                arrow::FieldVector f;
                for (const auto& child : t->fields()) f.push_back(arrow::field("col-" + child->name(), rename(child->type())));
                return arrow::struct_(f);
            }
            if (t->id() == arrow::Type::LIST) return arrow::list(rename(t->field(0)->type()));
            if (t->id() == arrow::Type::MAP) {
                const auto& m = static_cast<const arrow::MapType&>(*t);
                return arrow::map(rename(m.key_type()), rename(m.item_type()));
            }
            return t;
        };
        auto physical_type = rename(c.logical);
        auto physical = arrow::json::ArrayFromJSONString(physical_type, physical_json);
        auto want = arrow::json::ArrayFromJSONString(c.logical, c.json);
        ASSERT_TRUE(physical.ok() && want.ok()) << physical.status().ToString() << want.status().ToString();
        auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("col-x", physical_type)}), 5, {*physical})->Slice(1, 3);
        auto out = dk::apply_transform(dk::struct_of({dk::column("col-x")}), batch, arrow::schema({arrow::field("x", c.logical)}));
        ASSERT_TRUE(out) << out.error().message;
        ASSERT_TRUE((*out)->column(0)->ValidateFull().ok()) << c.logical->ToString();
        EXPECT_TRUE((*out)->column(0)->Equals(*(*want)->Slice(1, 3))) << c.logical->ToString() << "\n" << (*out)->column(0)->ToString();
    }
}
