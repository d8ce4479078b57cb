// Classification of single filters built as DuckDB bound expressions (shapes DuckDB's optimizer
// would rewrite before a scan sees them are built directly), and the acceptance and per-file test
// of run-time filters.
#include <gtest/gtest.h>

#include <arrow/type.h>

#include <cmath>
#include <duckdb.hpp>
#include <duckdb/planner/expression/bound_comparison_expression.hpp>
#include <duckdb/planner/expression/bound_conjunction_expression.hpp>
#include <duckdb/planner/expression/bound_constant_expression.hpp>
#include <duckdb/planner/expression/bound_function_expression.hpp>
#include <duckdb/planner/expression/bound_operator_expression.hpp>
#include <duckdb/planner/expression/bound_reference_expression.hpp>
#include <duckdb/planner/filter/expression_filter.hpp>
#include <duckdb/planner/filter/table_filter_functions.hpp>
#include <limits>

#include "query_engine/planning/dynamic_partition_pruning.hpp"
#include "query_engine/planning/filters/partition_pushdown.hpp"

namespace quorvel::query_engine {
namespace {

using duckdb::ExpressionType;
using duckdb::LogicalType;
using duckdb::Value;
using Expr = duckdb::unique_ptr<duckdb::Expression>;

// Pairs the DuckDB type of a column with its Arrow type, so that the filter schema and the
// run-time scan schema are both built from one table.
struct Column {
  std::string name;
  LogicalType type;
  std::shared_ptr<arrow::DataType> arrow;
};

// The position in this list is the index that bound references carry. Fixture::names and
// scan_schema() keep the same order, and the run-time filter test expects p at index 0, so new
// columns belong at the end.
const std::vector<Column>& columns() {
  static const std::vector<Column> c = {
      {"p", LogicalType::INTEGER, arrow::int32()},
      {"flag", LogicalType::BOOLEAN, arrow::boolean()},
      {"f", LogicalType::DOUBLE, arrow::float64()},
      {"q", LogicalType::BIGINT, arrow::int64()},
      {"x", LogicalType::BIGINT, arrow::int64()},
      {"active", LogicalType::BOOLEAN, arrow::boolean()},
      {"d", LogicalType::DOUBLE, arrow::float64()},
      {"ts", LogicalType::TIMESTAMP, arrow::timestamp(arrow::TimeUnit::MICRO)},
      {"name", LogicalType::VARCHAR, arrow::utf8()},
      {"__quorvel_x", LogicalType::BIGINT, arrow::int64()},
      {"tms", LogicalType::TIMESTAMP_MS, arrow::timestamp(arrow::TimeUnit::MILLI)},
  };
  return c;
}

Expr col(const std::string& name) {
  const auto& c = columns();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].name == name) return duckdb::make_uniq<duckdb::BoundReferenceExpression>(c[i].type, i);
  }
  // Index 99 is past the end of the column list, so the resolver in Fixture::context() finds no
  // name for it. This holds as long as the list has fewer than 100 entries.
  return duckdb::make_uniq<duckdb::BoundReferenceExpression>(LogicalType::BIGINT, 99);  // unknown
}
Expr lit(Value v) { return duckdb::make_uniq<duckdb::BoundConstantExpression>(std::move(v)); }
// Adds no cast of its own, so a case can compare operands of different types, as the int64 column
// with an int32 literal does.
Expr cmp(ExpressionType t, Expr l, Expr r) { return duckdb::BoundComparisonExpression::Create(t, std::move(l), std::move(r)); }
Expr eq(Expr l, Expr r) { return cmp(ExpressionType::COMPARE_EQUAL, std::move(l), std::move(r)); }
Expr junction(ExpressionType t, Expr a, Expr b) {
  duckdb::vector<Expr> parts;
  parts.push_back(std::move(a));
  parts.push_back(std::move(b));
  return duckdb::BoundConjunctionExpression::Create(t, std::move(parts));
}
// The children come in a vector filled by push_back, since an initializer list cannot hold
// move-only expressions. For COMPARE_IN the first child is the tested value and the rest are the
// candidates.
Expr op(ExpressionType t, std::vector<Expr> kids) {
  auto e = duckdb::make_uniq<duckdb::BoundOperatorExpression>(t, LogicalType::BOOLEAN);
  for (auto& k : kids) e->GetChildrenMutable().push_back(std::move(k));
  return e;
}
Expr one(ExpressionType t, Expr kid) {
  std::vector<Expr> kids;
  kids.push_back(std::move(kid));
  return op(t, std::move(kids));
}

// Supplies the schema, the partition column names and the resolver that classification needs. The
// resolver captures this, so the fixture must outlive each context made from it.
struct Fixture {
  std::shared_ptr<arrow::Schema> schema;
  // Columns left out of this set count as data columns: x, active, d, ts, name and __quorvel_x.
  std::unordered_set<std::string> partitions{"p", "flag", "f", "q", "tms"};
  std::vector<std::string> names;
  Fixture() {
    arrow::FieldVector fields;
    for (const auto& c : columns()) {
      fields.push_back(arrow::field(c.name, c.arrow));
      names.push_back(c.name);
    }
    schema = arrow::schema(fields);
  }
  FilterContext context() const {
    return FilterContext{*schema, partitions, [this](const duckdb::Expression& e) -> std::optional<std::string> {
                           // Only a plain column reference has a name. For other expressions the
                           // resolver answers nullopt, as it does for an index outside the schema.
                           if (e.GetExpressionClass() != duckdb::ExpressionClass::BOUND_REF) return std::nullopt;
                           auto i = e.Cast<duckdb::BoundReferenceExpression>().Index();
                           if (i >= names.size()) return std::nullopt;
                           return names[i];
                         }};
  }
};

// One filter with the class expected from each reader. The expected Delta text and data flag are
// shared, because the readers differ in how far the pushed predicate can be relied on, not in the
// predicate itself.
struct Case {
  std::string label;
  Expr filter;
  PushdownClass kernel_class;
  PushdownClass native_class;
  std::string delta;  // "" for none
  bool data_flag;
};

TEST(FilterClassification, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases;
  auto add = [&](std::string label, Expr e, PushdownClass k, PushdownClass n, std::string delta, bool data = false) {
    cases.push_back({std::move(label), std::move(e), k, n, std::move(delta), data});
  };
  using enum PushdownClass;
  add("p = 5", eq(col("p"), lit(Value::INTEGER(5))), ExactPartitionPredicate, ExactPartitionPredicate, "(p = 5)");
  add("5 = p keeps the order", eq(lit(Value::INTEGER(5)), col("p")), ExactPartitionPredicate, ExactPartitionPredicate, "(5 = p)");
  // The literal is not widened to the type of the column: an INTEGER 5 against a BIGINT partition
  // column is refused, though the values could be equal.
  add("int64 column, int32 literal", eq(col("q"), lit(Value::INTEGER(5))), Unsupported, Unsupported, "");
  add("p > 3", cmp(ExpressionType::COMPARE_GREATERTHAN, col("p"), lit(Value::INTEGER(3))), ExactPartitionPredicate,
      ExactPartitionPredicate, "(p > 3)");
  // There is no >= in the expected predicate; it is written as the negation of <. For p = 3, p < 3
  // is false and its negation true, so the bound stays included.
  add("p >= 3", cmp(ExpressionType::COMPARE_GREATERTHANOREQUALTO, col("p"), lit(Value::INTEGER(3))),
      ExactPartitionPredicate, ExactPartitionPredicate, "NOT (p < 3)");
  // Ranges on boolean and floating partition columns are refused, although equality on f is
  // accepted below for 1.5.
  add("range on boolean", cmp(ExpressionType::COMPARE_GREATERTHAN, col("flag"), lit(Value::BOOLEAN(false))), Unsupported,
      Unsupported, "");
  add("range on float", cmp(ExpressionType::COMPARE_GREATERTHAN, col("f"), lit(Value::DOUBLE(1.5))), Unsupported,
      Unsupported, "");
  add("bare boolean partition", col("flag"), ExactPartitionPredicate, ExactPartitionPredicate, "(flag = true)");
  add("NOT flag", one(ExpressionType::OPERATOR_NOT, col("flag")), ExactPartitionPredicate, ExactPartitionPredicate,
      "NOT (flag = true)");
  add("bare int partition", col("p"), Unsupported, Unsupported, "");
  // Both zeros and NaN are refused because equality is special for them: 0.0 and -0.0 compare
  // equal though their bits differ, and DuckDB holds NaN equal to NaN, which IEEE comparison does
  // not. An ordinary value such as 1.5 is pushed as exact.
  add("f = 0.0", eq(col("f"), lit(Value::DOUBLE(0.0))), Unsupported, Unsupported, "");
  add("f = -0.0", eq(col("f"), lit(Value::DOUBLE(-0.0))), Unsupported, Unsupported, "");
  add("f = NaN", eq(col("f"), lit(Value::DOUBLE(nan))), Unsupported, Unsupported, "");
  add("f = 1.5", eq(col("f"), lit(Value::DOUBLE(1.5))), ExactPartitionPredicate, ExactPartitionPredicate, "(f = 1.5)");
  add("p IS NULL", one(ExpressionType::OPERATOR_IS_NULL, col("p")), ExactPartitionPredicate, ExactPartitionPredicate,
      "p IS NULL");
  // IS NULL involves no literal, so this refusal comes from the millisecond type of the column
  // alone; the same test on p is exact.
  add("timestamp(ms) partition", one(ExpressionType::OPERATOR_IS_NULL, col("tms")), Unsupported, Unsupported, "");
  // Both sides are pushed, but the result is inexact, so DuckDB must still test the rows that come
  // back.
  add("p = 1 AND x > 10",
      junction(ExpressionType::CONJUNCTION_AND, eq(col("p"), lit(Value::INTEGER(1))),
               cmp(ExpressionType::COMPARE_GREATERTHAN, col("x"), lit(Value::BIGINT(10)))),
      InexactMixedAnd, InexactMixedAnd, "((p = 1) AND (x > 10))", true);
  // Here the readers part ways: a predicate on a data column is exact for the native reader and
  // leaves no residual, while the kernel reader may return rows that fail it, so the filter has to
  // run again.
  add("x > 10", cmp(ExpressionType::COMPARE_GREATERTHAN, col("x"), lit(Value::BIGINT(10))), InexactMixedAnd,
      ExactPartitionPredicate, "(x > 10)", true);
  // A side of an AND that cannot be converted may be dropped, since that only lets more rows
  // through and the residual removes them. Only p = 1 remains, so the data flag is false although
  // the filter mentions active.
  add("p = 1 AND active",
      junction(ExpressionType::CONJUNCTION_AND, eq(col("p"), lit(Value::INTEGER(1))), col("active")), InexactMixedAnd,
      InexactMixedAnd, "(p = 1)");
  // With no partition side beside it, dropping the bare data column leaves nothing to push.
  add("active alone", col("active"), Unsupported, Unsupported, "");
  // A side of an OR must not be dropped. Pushing p = 1 alone would lose a row with p = 3 and x =
  // 2, which the filter accepts, so the whole OR is refused.
  add("p = 1 OR x = 2",
      junction(ExpressionType::CONJUNCTION_OR, eq(col("p"), lit(Value::INTEGER(1))), eq(col("x"), lit(Value::BIGINT(2)))),
      Unsupported, Unsupported, "");
  {
    std::vector<Expr> in;
    in.push_back(col("x"));
    in.push_back(lit(Value::BIGINT(1)));
    in.push_back(lit(Value::BIGINT(2)));
    // IN on a data column is dropped from the AND like the bare boolean above, whereas IN on a
    // partition column is converted in the next case.
    add("p = 1 AND x IN (1, 2)",
        junction(ExpressionType::CONJUNCTION_AND, eq(col("p"), lit(Value::INTEGER(1))), op(ExpressionType::COMPARE_IN, std::move(in))),
        InexactMixedAnd, InexactMixedAnd, "(p = 1)");
  }
  {
    std::vector<Expr> in;
    in.push_back(col("p"));
    in.push_back(lit(Value::INTEGER(1)));
    in.push_back(lit(Value::INTEGER(3)));
    // IN becomes one equality for each candidate, joined by OR, in the order of the list.
    add("p IN (1, 3)", op(ExpressionType::COMPARE_IN, std::move(in)), ExactPartitionPredicate, ExactPartitionPredicate,
        "((p = 1) OR (p = 3))");
  }
  // A bare integer is not a boolean condition. Unlike the bare active column it is not dropped: it
  // makes the whole AND unsupported, p = 1 included.
  add("p = 1 AND bare int data",
      junction(ExpressionType::CONJUNCTION_AND, eq(col("p"), lit(Value::INTEGER(1))), col("x")), Unsupported, Unsupported, "");
  // A null test on a data column depends on its type: refused for the integer x, pushed for the
  // string name.
  add("int data IS NULL", one(ExpressionType::OPERATOR_IS_NULL, col("x")), Unsupported, Unsupported, "");
  add("string data IS NULL", one(ExpressionType::OPERATOR_IS_NULL, col("name")), InexactMixedAnd, ExactPartitionPredicate,
      "name IS NULL", true);
  // On a timestamp data column <> is refused while < is pushed. The literal counts microseconds
  // from the epoch, so 0 is rendered as 1970-01-01 with six fractional digits.
  add("timestamp <>", cmp(ExpressionType::COMPARE_NOTEQUAL, col("ts"), lit(Value::TIMESTAMP(duckdb::timestamp_t(5)))),
      Unsupported, Unsupported, "");
  add("timestamp <", cmp(ExpressionType::COMPARE_LESSTHAN, col("ts"), lit(Value::TIMESTAMP(duckdb::timestamp_t(0)))),
      InexactMixedAnd, ExactPartitionPredicate, "(ts < 1970-01-01 00:00:00.000000)", true);
  // DuckDB orders NaN above all other numbers, so a NaN row satisfies d > 1.5 but not d < 1.5.
  // Only the second comparison is pushed.
  add("float data >", cmp(ExpressionType::COMPARE_GREATERTHAN, col("d"), lit(Value::DOUBLE(1.5))), Unsupported,
      Unsupported, "");
  add("float data <", cmp(ExpressionType::COMPARE_LESSTHAN, col("d"), lit(Value::DOUBLE(1.5))), InexactMixedAnd,
      ExactPartitionPredicate, "(d < 1.5)", true);
  // This column is in the schema and resolves to its name, so the refusal rests on the name
  // itself, unlike the unknown column after it.
  add("reserved column", eq(col("__quorvel_x"), lit(Value::BIGINT(1))), Unsupported, Unsupported, "");
  add("unknown column", eq(col("nope"), lit(Value::BIGINT(1))), Unsupported, Unsupported, "");
  // A comparison of two constants names no column and is refused even though it is true.
  add("1 = 1", eq(lit(Value::INTEGER(1)), lit(Value::INTEGER(1))), Unsupported, Unsupported, "");

  Fixture fx;
  const auto ctx = fx.context();
  for (const auto& c : cases) {
    // The case keeps ownership and lends a raw pointer, because the same expression is classified
    // once for each reader.
    const duckdb::Expression* filters[] = {c.filter.get()};
    for (auto backend : {report::ReaderBackend::OfficialKernel, report::ReaderBackend::NativeAsync}) {
      auto classification = classify_filters(filters, ctx, backend);
      ASSERT_EQ(classification.analyses.size(), 1u);
      const auto& a = classification.analyses[0];
      const auto want = backend == report::ReaderBackend::NativeAsync ? c.native_class : c.kernel_class;
      EXPECT_EQ(a.pushdown_class, want) << c.label;
      // Only an exact class frees DuckDB from testing the filter again; inexact and unsupported
      // filters both stay as residuals.
      EXPECT_EQ(a.residual, want != PushdownClass::ExactPartitionPredicate) << c.label;
      EXPECT_EQ(a.predicate ? a.predicate->delta_predicate->to_string() : "", c.delta) << c.label;
      if (a.predicate) {
        EXPECT_EQ(a.predicate->references_data_columns, c.data_flag) << c.label;
      }
      // An inexact filter counts as pushed too, so a filter can be both pushed and residual.
      EXPECT_EQ(classification.pushed_count, want == PushdownClass::Unsupported ? 0u : 1u) << c.label;
    }
  }
}

// ---- run-time filters ----

ScanSchema scan_schema() {
  // Filled in the order of columns(), so the index in a reference made by col() also finds the
  // right scan column here.
  auto s = std::make_shared<std::vector<ScanColumn>>();
  for (const auto& c : columns()) s->push_back(ScanColumn{c.name, c.type, c.arrow});
  return s;
}

// As DuckDB offers a run-time filter: an optional wrapper whose argument is the scan column; the
// wrapped filter itself tests a placeholder for that column.
std::shared_ptr<const duckdb::Expression> optional_filter(Expr child, const std::string& column) {
  auto argument = col(column);
  auto root = duckdb::CreateOptionalFilterExpression(std::move(child), argument->GetReturnType());
  duckdb::ExpressionFilter::ReplaceExpressionRecursive(root, *argument);
  // DuckDB's unique_ptr is its own type, so ownership passes to the shared pointer through
  // release().
  return std::shared_ptr<const duckdb::Expression>(root.release());
}
// Index 0 here stands for the argument of the wrapper, not for scan column 0. A filter on x uses
// it as well, and the argument set by optional_filter() tells which column is meant.
Expr placeholder(const LogicalType& type) { return duckdb::make_uniq<duckdb::BoundReferenceExpression>(type, 0); }

// An empty optional records a partition value that is NULL, which differs from a key that is not
// in the map: the first is tested as NULL, the second is reported as missing.
PartitionValues pv(const std::string& key, std::optional<std::string> value) {
  PartitionValues out;
  out.emplace(key, std::move(value));
  return out;
}

TEST(DynamicFilters, AcceptanceAndRefusals) {
  const std::unordered_set<std::string> partitions{"p", "f", "tms"};
  DeltaScanMetrics metrics;
  const auto I = LogicalType::INTEGER;
  const auto B = LogicalType::BIGINT;
  // A multi-column run-time filter: its argument tests two scan columns.
  auto mixed = optional_filter(eq(placeholder(I), lit(Value::INTEGER(2))), "p");
  {
    // The shared expression is const, so a copy is changed and then put in its place. Child 0 is
    // the argument of the wrapper, and it now refers to both p and x.
    auto root = mixed->Copy();
    auto& fn = root->Cast<duckdb::BoundFunctionExpression>();
    fn.GetChildrenMutable()[0] = junction(ExpressionType::CONJUNCTION_AND, eq(col("p"), lit(Value::INTEGER(2))),
                                          eq(col("x"), lit(Value::BIGINT(2))));
    mixed = std::shared_ptr<const duckdb::Expression>(root.release());
  }
  std::vector<std::shared_ptr<const duckdb::Expression>> offered = {
      optional_filter(eq(placeholder(I), lit(Value::INTEGER(2))), "p"),
      std::shared_ptr<const duckdb::Expression>(eq(col("p"), lit(Value::INTEGER(2))).release()),
      optional_filter(eq(placeholder(B), lit(Value::BIGINT(2))), "x"),
      mixed,
      optional_filter(eq(placeholder(B), lit(Value::BIGINT(2))), "__quorvel_x"),
  };
  // Entries line up with offered by index. Entry 0 is a filler: offered[0] is the filter that gets
  // accepted, and the loop below starts at 1.
  const DynamicFilterRefusal expected[] = {DynamicFilterRefusal::NotDynamic, DynamicFilterRefusal::NotDynamic,
                                           DynamicFilterRefusal::DataColumnsOnly, DynamicFilterRefusal::MixedColumns,
                                           DynamicFilterRefusal::ReservedColumn};
  auto schema = scan_schema();
  for (std::size_t i = 1; i < offered.size(); ++i) {
    auto got = collect_dynamic_filter_columns(offered[i], schema, partitions);
    ASSERT_FALSE(got.has_value()) << i;
    EXPECT_EQ(got.error(), expected[i]) << i;
  }
  // A refused filter does not stop the others: all 5 are counted as received, 1 is accepted and 4
  // are unsupported.
  auto accepted = accept_dynamic_filters(offered, schema, partitions, metrics);
  ASSERT_EQ(accepted.size(), 1u);
  // Each accepted column is kept as its scan index together with its name.
  EXPECT_EQ(accepted[0].columns, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "p"}}));
  EXPECT_EQ(metrics.dynamic_filters_received.get(), 5u);
  EXPECT_EQ(metrics.dynamic_filters_accepted.get(), 1u);
  EXPECT_EQ(metrics.dynamic_filters_unsupported.get(), 4u);
}

TEST(DynamicFilters, PerFileOutcomesAndCounters) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection connection(db);
  // Testing a file evaluates the filter expression, which needs a client context; the database and
  // connection stay alive for the whole test to keep it valid.
  auto& context = *connection.context;
  const std::unordered_set<std::string> partitions{"p", "f", "tms"};
  auto schema = scan_schema();
  auto pruner = [&](Expr child, const std::string& column) {
    auto p = collect_dynamic_filter_columns(optional_filter(std::move(child), column), schema, partitions);
    EXPECT_TRUE(p.has_value());
    return *p;
  };
  auto on_p = pruner(eq(placeholder(LogicalType::INTEGER), lit(Value::INTEGER(2))), "p");
  auto on_f = pruner(eq(placeholder(LogicalType::DOUBLE), lit(Value::DOUBLE(1.5))), "f");
  // A millisecond column is accepted when the filter is collected; the unsupported type shows only
  // when a file is tested, as the last case expects.
  auto on_tms = pruner(one(ExpressionType::OPERATOR_IS_NOT_NULL, placeholder(LogicalType::TIMESTAMP_MS)), "tms");
  struct Case {
    const DynamicPartitionPruner* pruner;
    PartitionValues values;
    PruneOutcome outcome;
  };
  // Outcomes separate a value that fails the filter from one that could not be tested. A NULL is
  // Unmatched, a map without the filter's column is MissingValue, and text such as "two" for an
  // integer is ValueParseFailed.
  const Case cases[] = {
      {&on_p, pv("p", "2"), PruneOutcome::Matched},
      {&on_p, pv("p", "3"), PruneOutcome::Unmatched},
      {&on_p, pv("p", std::nullopt), PruneOutcome::Unmatched},  // NULL = 2 is never true
      {&on_p, pv("q", "2"), PruneOutcome::MissingValue},
      {&on_p, pv("p", "two"), PruneOutcome::ValueParseFailed},
      {&on_f, pv("f", "0.0"), PruneOutcome::ValueParseFailed},  // a zero partition value is never tested
      {&on_f, pv("f", "1.5"), PruneOutcome::Matched},
      {&on_tms, pv("tms", "2020-01-01 00:00:00"), PruneOutcome::UnsupportedType},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prune_file_by_dynamic_partitions(*c.pruner, &c.values, context), c.outcome)
        << c.pruner->columns[0].second;
  }

  // The per-file rule: the first pruner that prunes ends the test of that file.
  DeltaScanMetrics metrics;
  // The order matters to the counters below: on_p is tested before on_f.
  auto filters = dynamic_file_filters({on_p, on_f}, context);
  FileTask pruned;
  pruned.partition_values = pv("p", "3");
  pruned.partition_values.emplace("f", "1.5");
  EXPECT_FALSE(dynamic_prune(filters, metrics, pruned));
  // p = 3 fails the first filter, so f is not tested although its value 1.5 would match; hence one
  // snapshot rather than two.
  EXPECT_EQ(metrics.dynamic_filter_snapshots.get(), 1u);
  EXPECT_EQ(metrics.dynamic_partition_files_pruned.get(), 1u);
  FileTask kept;
  kept.partition_values = pv("p", "2");  // no value for f
  EXPECT_TRUE(dynamic_prune(filters, metrics, kept));
  // Both filters were tested for this file, taking the count from 1 to 3.
  EXPECT_EQ(metrics.dynamic_filter_snapshots.get(), 3u);
  EXPECT_EQ(metrics.dynamic_partition_files_kept.get(), 1u);
  // A missing value cannot prove that a file has no matching rows, so the file is kept. It counts
  // once as kept, with the reason recorded separately.
  EXPECT_EQ(metrics.dynamic_partition_files_not_pruned_missing_metadata.get(), 1u);
}

}  // namespace
}  // namespace quorvel::query_engine
