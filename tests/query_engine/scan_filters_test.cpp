// Filters pushed into a Delta-style scan: rows leaving the scan must equal DuckDB evaluating the same
// predicate over the same rows in a plain table; classification decides only what may be skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query_engine/probe_scan.hpp"

namespace quorvel::query_engine::testing {
namespace {

using duckdb::Value;

// Times are in microseconds since the Unix epoch: kDay is 24 * 3600 * 1,000,000, and k2020 - 1 is
// the last microsecond of 2019.
constexpr std::int64_t kDay = 86'400'000'000;
constexpr std::int64_t k2020 = 1'577'836'800'000'000;  // 2020-01-01T00:00:00Z

ProbeRow row(Value x, Value s, Value n, Value ts, Value tz, Value dec) { return ProbeRow{x, s, n, ts, tz, dec}; }
Value d(double v) { return Value::DOUBLE(v); }
Value str(const char* v) { return Value(v); }
Value big(std::int64_t v) { return Value::BIGINT(v); }
Value ts(std::int64_t micros) { return Value::TIMESTAMP(duckdb::timestamp_t(micros)); }
Value tz(std::int64_t micros) { return Value::TIMESTAMPTZ(duckdb::timestamp_tz_t(micros)); }
// The value is given without its decimal point at scale 2: 125 stands for 1.25 and -50 for -0.50.
Value dec(std::int64_t unscaled) { return Value::DECIMAL(unscaled, 10, 2); }
Value null(const duckdb::LogicalType& t) { return Value(t); }

// Builds one data file with its partition values in two forms, text and typed DuckDB value. A
// missing p is null in both.
ProbeFile file(std::optional<int> p, std::optional<std::string> part_s, std::vector<ProbeRow> rows) {
  ProbeFile f;
  f.p_text = p ? std::optional<std::string>(std::to_string(*p)) : std::nullopt;
  f.p = p ? Value::INTEGER(*p) : null(duckdb::LogicalType::INTEGER);
  f.part_s_text = part_s;
  // An empty string stays "" in the text form but becomes a typed NULL, as Delta treats an empty
  // partition string as null. The last fixture file takes this path, so `part_s IS NULL` must
  // match its row as well as the one with no partition text.
  f.part_s = part_s && !part_s->empty() ? Value(*part_s) : null(duckdb::LogicalType::VARCHAR);
  f.rows = std::move(rows);
  return f;
}

// Six files with p = 4, 1, 2, 3, NULL, 2 hold 11 rows. The file counts asserted below follow from
// this list, and the p = 4 file comes first so that a descending top-N finds its best value early.
// Adding or reordering files means recomputing those numbers.
std::vector<ProbeFile> fixture() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto D = duckdb::LogicalType::DOUBLE;
  const auto S = duckdb::LogicalType::VARCHAR;
  const auto B = duckdb::LogicalType::BIGINT;
  const auto T = duckdb::LogicalType::TIMESTAMP;
  const auto Z = duckdb::LogicalType::TIMESTAMP_TZ;
  const auto M = duckdb::LogicalType::DECIMAL(10, 2);
  // The rows hold edge values: NaN, both zeros, both infinities, `é` as one code point and as `e`
  // plus a combining accent, the empty string, and timestamps one microsecond before midnight.
  return {
      file(4, "a", {row(d(nan), str("e\xcc\x81"), big(40), ts(k2020 + 3 * kDay), tz(k2020 - 1), dec(-1)),
                    row(d(-0.0), str("\xc3\xa9"), big(41), null(T), null(Z), dec(0))}),
      file(1, "a", {row(d(1.5), str("\xc3\xa9"), big(10), ts(k2020), tz(k2020), dec(125)),
                    row(d(nan), str("\xe6\x97\xa5\xe6\x9c\xac"), null(B), null(T), tz(k2020 + kDay), dec(-50))}),
      file(2, "\xc3\xa9", {row(d(0.0), str("a"), big(5), ts(k2020 + kDay), tz(k2020 + 1), null(M)),
                           row(d(-0.0), null(S), big(7), ts(k2020 - 1), null(Z), dec(125)),
                           row(null(D), str("z"), big(-2), ts(k2020 + 2 * kDay), tz(k2020 + 2 * kDay), dec(99))}),
      file(3, "\xe6\x97\xa5\xe6\x9c\xac", {row(d(-inf), str("Z"), big(-3), ts(k2020), tz(k2020), dec(1)),
                                           row(d(1e308), str(""), big(3), null(T), tz(k2020 - kDay), dec(-125))}),
      file(std::nullopt, std::nullopt, {row(d(2.5), str("b"), big(1), ts(k2020), tz(k2020), dec(250))}),
      file(2, "", {row(d(inf), str("\xc3\xa9t\xc3\xa9"), big(2), ts(k2020 + kDay), tz(k2020 + kDay), dec(125))}),
  };
}

// Grouped by column, then combinations. Several sit on an edge: `x = -0.0` must also find 0.0, the
// `+01` literal names the same instant as midnight UTC, and `dec < -0.495` has more digits than
// the column's scale, so -0.50 passes while -0.01 does not. The last two compute on the column
// instead of comparing it bare.
const char* kPredicates[] = {
    "p = 2", "p > 1", "p <= 2", "p IS NULL", "p IS NOT NULL", "NOT (p = 2)", "p <> 2", "p IN (1, 3)",
    "p BETWEEN 1 AND 2", "p NOT BETWEEN 2 AND 3", "p = 1 OR n = 7", "part_s = '\xc3\xa9'", "part_s > 'a'",
    "part_s IS NULL", "part_s IN ('\xe6\x97\xa5\xe6\x9c\xac', 'zz')",
    "x = 0.0", "x = -0.0", "x > 0", "x < 2.0", "x >= 1e300", "x <> 1.5", "x IS NULL", "isnan(x)", "x = 'NaN'::DOUBLE",
    "x > 'NaN'::DOUBLE", "NOT (x < 1)", "s = '\xc3\xa9'", "s = 'e\xcc\x81'", "s > 'a'", "s < 'Z'", "s IS NOT NULL",
    "s IN ('\xe6\x97\xa5\xe6\x9c\xac', 'z')", "s LIKE '%t%'", "s = '\xc3\xa9' COLLATE NOCASE",
    "n > 3", "n IS NULL", "n IN (5, 7, 40)", "n BETWEEN -3 AND 5",
    "ts < TIMESTAMP '2020-01-02'", "ts >= TIMESTAMP '2020-01-01 00:00:00'", "ts = TIMESTAMP '2020-01-01'",
    "tz > TIMESTAMPTZ '2020-01-01 00:00:00+00'", "tz <= TIMESTAMPTZ '2020-01-01 01:00:00+01'", "tz IS NULL",
    "dec = 1.25", "dec > 0.5", "dec < -0.495", "dec IS NULL",
    "p = 2 AND n > 3", "p = 2 AND x < 1 AND s IS NOT NULL", "p = 1 AND part_s = 'a' AND n IS NULL",
    "(p = 2 OR p = 3) AND (n < 0 OR x IS NULL)", "p + 1 = 3", "n * 2 = 10",
};

// Queries whose WHERE filters meet run-time filters on the same column.
const char* kMixedQueries[] = {
    "SELECT p, n FROM probe() WHERE p > 1 ORDER BY p DESC LIMIT 2",
    "SELECT p, n FROM probe() WHERE p IN (1, 2, 4) ORDER BY p LIMIT 1",
    "SELECT n, x FROM probe() WHERE n > -5 ORDER BY n LIMIT 3",
    "SELECT p, k FROM probe() JOIN (VALUES (1), (4)) v(k) ON p = k WHERE p >= 1",
};

std::string describe(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "  " + r + "\n";
  return out;
}

class ScanFilters : public ::testing::TestWithParam<report::ReaderBackend> {};

TEST_P(ScanFilters, RowsEqualDuckDbOverThePlainTable) {
  ProbeDatabase db(fixture(), GetParam());
  for (const char* predicate : kPredicates) {
    // The three select lists vary what the scan must output: all columns, s and n only, or no
    // column values at all. In the last two the filtered column can be absent from the output yet
    // still decides which rows count.
    for (const char* select : {"SELECT * FROM probe() WHERE ", "SELECT s, n FROM probe() WHERE ",
                               "SELECT count(*) FROM probe() WHERE "}) {
      auto [ours, reference] = db.run_both(std::string(select) + predicate);
      EXPECT_EQ(ours, reference) << select << predicate << "\nours:\n" << describe(ours) << "reference:\n"
                                 << describe(reference);
    }
  }
}

TEST_P(ScanFilters, WhereFiltersMeetingRunTimeFilters) {
  ProbeDatabase db(fixture(), GetParam());
  for (const char* query : kMixedQueries) {
    auto [ours, reference] = db.run_both(query);
    EXPECT_EQ(ours, reference) << query;
    // The WHERE part is classified on its own; the run-time part is offered for pruning.
    const auto& scan = db.last_scan();
    EXPECT_EQ(scan.plan->classification.unsupported_count, 0u) << query;
    EXPECT_EQ(scan.metrics->dynamic_filters_received.get(), 1u) << query;
  }
  // p >= 1 skips the NULL partition by its value; the join's filter is accepted for pruning.
  EXPECT_EQ(db.last_scan().files_skipped_by_predicate, 1u);
  // Both checks after the loop see the last entry of kMixedQueries, the join, because last_scan()
  // moves on with each run. A query added after it would change what they test.
  EXPECT_EQ(db.last_scan().metrics->dynamic_filters_accepted.get(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ScanFilters,
                         ::testing::Values(report::ReaderBackend::NativeAsync, report::ReaderBackend::OfficialKernel));

// One expected classification. The three counts add up to the filters DuckDB pushes into the scan,
// so a predicate it keeps in its own plan has zeros throughout and an empty delta.
struct ClassCase {
  const char* predicate;
  std::uint64_t exact, inexact, unsupported;
  const char* delta;  // the combined Delta predicate, "" for none
};

// Checks how pushed filters are sorted and how they are written as a Delta predicate. Bounds that
// include their end appear as negated strict comparisons: `p BETWEEN 1 AND 2` becomes NOT (p < 1)
// AND NOT (p > 2). Of the two bounds on x, the upper one is usable, since a NaN row sorts above
// 1.5 and cannot satisfy `x < 1.5`.
TEST(ScanFilters, ClassificationOfPushedFilters) {
  // Library-reader backend: a data conjunct stays inexact.
  const ClassCase cases[] = {
      {"p = 2", 1, 0, 0, "(p = 2)"},
      {"p > 1", 1, 0, 0, "(p > 1)"},
      {"p IS NULL", 0, 0, 0, ""},  // DuckDB keeps null tests in its own plan
      {"p <> 2", 1, 0, 0, "NOT (p = 2)"},
      {"p BETWEEN 1 AND 2", 2, 0, 0, "(NOT (p < 1) AND NOT (p > 2))"},  // arrives as two conjuncts
      {"part_s = '\xc3\xa9'", 1, 0, 0, "(part_s = \xc3\xa9)"},
      {"n > 3", 0, 1, 0, "(n > 3)"},
      {"s IS NOT NULL", 0, 0, 0, ""},
      {"x = 0.0", 0, 0, 1, ""},
      {"x > 1.5", 0, 0, 1, ""},  // a NaN row is greater in DuckDB: statistics cannot skip for it
      {"x < 1.5", 0, 1, 0, "(x < 1.5)"},
      {"ts < TIMESTAMP '2020-01-02'", 0, 1, 0, "(ts < 2020-01-02 00:00:00.000000)"},
      {"dec = 1.25", 0, 1, 0, "(dec = 1.25)"},
      {"p = 2 AND n > 3", 1, 1, 0, "((p = 2) AND (n > 3))"},
      {"p = 1 OR n = 7", 0, 0, 0, ""},  // not a table filter: DuckDB keeps it in its plan
  };
  // The backend is fixed because the counts depend on it: `n > 3` is inexact here but exact with
  // NativeAsync, as the next test shows.
  ProbeDatabase db(fixture(), report::ReaderBackend::OfficialKernel);
  for (const auto& c : cases) {
    auto [ours, reference] = db.run_both(std::string("SELECT * FROM probe() WHERE ") + c.predicate);
    EXPECT_EQ(ours, reference) << c.predicate;
    const auto& plan = *db.last_scan().plan;
    EXPECT_EQ(plan.classification.exact_count, c.exact) << c.predicate;
    EXPECT_EQ(plan.classification.inexact_count, c.inexact) << c.predicate;
    EXPECT_EQ(plan.classification.unsupported_count, c.unsupported) << c.predicate;
    // An absent predicate compares as the empty string, which is how the table marks it.
    EXPECT_EQ(plan.scan_predicate ? plan.scan_predicate->to_string() : "", c.delta) << c.predicate;
  }
}

TEST(ScanFilters, NativeReaderAnswersASingleDataConjunctExact) {
  ProbeDatabase db(fixture(), report::ReaderBackend::NativeAsync);
  db.run("SELECT * FROM probe() WHERE n > 3");
  EXPECT_EQ(db.last_scan().plan->classification.exact_count, 1u);
  EXPECT_TRUE(db.last_scan().plan->statistics_aware);
  db.run("SELECT * FROM probe() WHERE p = 2 AND n > 3");
  EXPECT_EQ(db.last_scan().plan->classification.exact_count, 2u);
}

TEST(ScanFilters, PartitionPredicatesSkipFiles) {
  ProbeDatabase db(fixture());
  auto [ours, reference] = db.run_both("SELECT * FROM probe() WHERE p = 2");
  EXPECT_EQ(ours, reference);
  // The two p = 2 files are read; those with p = 4, 1, 3 and NULL are skipped.
  EXPECT_EQ(db.last_scan().files_read, 2u);
  EXPECT_EQ(db.last_scan().files_skipped_by_predicate, 4u);
  // A NULL partition value never satisfies a comparison, so that file is skipped too.
  std::tie(ours, reference) = db.run_both("SELECT * FROM probe() WHERE p <> 2");
  EXPECT_EQ(ours, reference);
  EXPECT_EQ(db.last_scan().files_read, 3u);
}

TEST(ScanFilters, JoinOnPartitionColumnPrunesFilesDynamically) {
  ProbeDatabase db(fixture());
  // Two keys, not one, keep this a run-time filter; a single key would become a plain equality, as
  // in the next test.
  ASSERT_FALSE(db.connection().Query("CREATE TABLE keys AS SELECT * FROM (VALUES (1), (3)) v(k)")->HasError());
  auto [ours, reference] = db.run_both("SELECT p, n FROM probe() JOIN keys ON p = k");
  EXPECT_EQ(ours, reference);
  // Two rows come from the p = 1 file and two from p = 3.
  EXPECT_EQ(ours.size(), 4u);
  const auto& m = *db.last_scan().metrics;
  EXPECT_EQ(m.dynamic_filters_received.get(), 1u);
  EXPECT_EQ(m.dynamic_filters_accepted.get(), 1u);
  // A lower bound, since the NULL file may be kept without changing the result: NULL never equals
  // a join key.
  EXPECT_GE(m.dynamic_partition_files_pruned.get(), 3u);  // p = 4, 2, 2 cannot match
  EXPECT_EQ(m.dynamic_partition_files_pruned.get() + m.dynamic_partition_files_kept.get(), 6u);
  // Six snapshots for six files: the count fits one fresh look at the filter per file.
  EXPECT_EQ(m.dynamic_filter_snapshots.get(), 6u);
  EXPECT_EQ(db.last_scan().files_read, m.dynamic_partition_files_kept.get());
}

TEST(ScanFilters, JoinWithOneKeyBecomesARequiredFilterThatSkipsFiles) {
  // DuckDB turns a single-value build side into a plain equality on the scan.
  ProbeDatabase db(fixture());
  ASSERT_FALSE(db.connection().Query("CREATE TABLE keys AS SELECT 2 AS k")->HasError());
  auto [ours, reference] = db.run_both("SELECT p, n FROM probe() JOIN keys ON p = k");
  EXPECT_EQ(ours, reference);
  // The equality shows up in the planned classification, so the skips count as predicate skips and
  // not as dynamic pruning.
  EXPECT_EQ(db.last_scan().plan->classification.exact_count, 1u);
  EXPECT_EQ(db.last_scan().files_read, 2u);
  EXPECT_EQ(db.last_scan().files_skipped_by_predicate, 4u);
}

TEST(ScanFilters, JoinOnDataColumnIsRefusedAndPrunesNothing) {
  ProbeDatabase db(fixture());
  ASSERT_FALSE(db.connection().Query("CREATE TABLE keys AS SELECT * FROM (VALUES (7::BIGINT), (40::BIGINT)) v(k)")->HasError());
  auto [ours, reference] = db.run_both("SELECT p, n FROM probe() JOIN keys ON n = k");
  EXPECT_EQ(ours, reference);
  const auto& m = *db.last_scan().metrics;
  EXPECT_GE(m.dynamic_filters_received.get(), 1u);
  EXPECT_EQ(m.dynamic_filters_accepted.get(), 0u);
  // Refusal does not change the result, because the join still compares n with k itself. It costs
  // only the pruning: all six files are read.
  EXPECT_EQ(m.dynamic_filters_unsupported.get(), m.dynamic_filters_received.get());
  EXPECT_EQ(m.dynamic_partition_files_pruned.get(), 0u);
  EXPECT_EQ(db.last_scan().files_read, 6u);
}

TEST(ScanFilters, NonContiguousInListPrunesThroughItsOptionalFilter) {
  ProbeDatabase db(fixture());
  auto [ours, reference] = db.run_both("SELECT * FROM probe() WHERE p IN (1, 3)");
  EXPECT_EQ(ours, reference);
  const auto& m = *db.last_scan().metrics;
  EXPECT_EQ(m.dynamic_filters_accepted.get(), 1u);
  // p = 4, 2, 2, and the NULL partition: DuckDB's own check says NULL IN (1, 3) can never be true.
  EXPECT_EQ(m.dynamic_partition_files_pruned.get(), 4u);
  EXPECT_EQ(m.dynamic_partition_files_kept.get(), 2u);
}

TEST(ScanFilters, TopNTightensWhileTheScanRuns) {
  ProbeDatabase db(fixture());
  // NULLS LAST matters: with nulls first the NULL partition's row would win and p = 4 would set no
  // useful bound.
  auto [ours, reference] = db.run_both("SELECT p, n FROM probe() ORDER BY p DESC NULLS LAST LIMIT 1");
  EXPECT_EQ(ours, reference);
  const auto& m = *db.last_scan().metrics;
  EXPECT_EQ(m.dynamic_filters_accepted.get(), 1u);
  // Once a p = 4 row fills the one-row limit, files with smaller p cannot improve on it. How many
  // are pruned depends on how far the scan has got by then, so only one is required.
  EXPECT_GE(m.dynamic_partition_files_pruned.get(), 1u);  // the first file holds the largest p
}

}  // namespace
}  // namespace quorvel::query_engine::testing
