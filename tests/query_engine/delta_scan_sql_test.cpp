// SQL over registered Delta tables: rows equal an unlocked DuckDB reading the same Parquet files
// with hive partitioning (the tables below have no removed files), and the scan counters show files
// skipped by partition values, statistics and join filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_format.hpp>
#include <duckdb/main/query_result_stream.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "query_engine/probe_scan.hpp"
#include "query_engine/catalog/provider.hpp"
#include "query_engine/catalog/registration.hpp"
#include "query_engine/context.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "table_formats/delta/preflight.hpp"

namespace q = quorvel::query_engine;
namespace d = quorvel::delta;
namespace t = quorvel::testing;

namespace {

using quorvel::query_engine::testing::sorted_rows;

class DeltaSql : public ::testing::TestWithParam<q::ReaderBackend> {
 protected:
  // Registers the table at `location` under `name` with the test's backend (an engine made on first use).
  void register_source(const std::string& name, const std::string& location) {
    if (!context_) {
      auto made = q::EngineContext::create({});
      ASSERT_TRUE(made.has_value()) << made.error();
      context_ = *made;
    }
    auto source = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, name, location, {}});
    ASSERT_TRUE(source.has_value()) << location;
    auto report = d::preflight_delta_protocol(*source);
    ASSERT_TRUE(report.has_value()) << location;
    q::DeltaProviderScanExecutionOptions options;
    options.reader_backend = GetParam();
    auto provider = q::DeltaTableProvider::try_new(std::move(*source), std::move(*report), std::nullopt, options);
    ASSERT_TRUE(provider.has_value()) << provider.error().display();
    ASSERT_TRUE(context_->register_table(name, *provider).has_value());
  }

  void register_table(const std::string& name, const std::string& table, const std::string& columns) {
    register_source(name, t::delta_table(table));
    // The reference: the same files through DuckDB's own Parquet reader.
    auto made = reference_.Query("CREATE TABLE " + name + " AS SELECT " + columns + " FROM read_parquet('" + t::delta_table(table) +
                                 "/**/*.parquet', hive_partitioning = true)");
    ASSERT_FALSE(made->HasError()) << made->GetError();
  }

  // Runs the query on the engine (counting its scans) and on the reference.
  void expect_same(const std::string& sql) {
    auto connection = context_->connect();
    auto state = duckdb::make_shared_ptr<q::QueryScanMetrics>();
    connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, state);
    auto ours = sorted_rows(*connection->Query(sql));
    scans_ = state->registry.snapshot();
    auto reference = sorted_rows(*reference_.Query(sql));
    EXPECT_EQ(ours, reference) << sql;
    EXPECT_FALSE(ours.empty() && reference.empty() && sql.find("WHERE") == std::string::npos) << sql;
  }

  std::shared_ptr<q::EngineContext> context_;
  duckdb::DuckDB reference_db_{nullptr};
  duckdb::Connection reference_{reference_db_};
  std::vector<quorvel::report::ProviderReadStats> scans_;
};

TEST_P(DeltaSql, PartitionedStringsSelectStarAndFilters) {
  register_table("parts", "delta-rs/delta-0.8.0-partitioned", "value, year::VARCHAR AS year, month::VARCHAR AS month, day::VARCHAR AS day");
  expect_same("SELECT * FROM parts");
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0].files_planned, 6u);
  EXPECT_EQ(scans_[0].rows_produced, 7u);
  expect_same("SELECT value, day FROM parts WHERE year = '2021'");
  EXPECT_EQ(scans_[0].files_planned, 3u);  // partition values skip the 2020 files
  expect_same("SELECT * FROM parts WHERE month IN ('2', '12') AND value IS NOT NULL");
  expect_same("SELECT count(*) FROM parts WHERE NOT (year = '2020') OR day = '1'");
  expect_same("SELECT value FROM parts ORDER BY value DESC LIMIT 2");
  // Top-N over a partition column: its run-time filter is accepted and tested before every file.
  expect_same("SELECT year, month, day FROM parts ORDER BY year DESC, month DESC LIMIT 1");
  EXPECT_EQ(scans_.at(0).dynamic_filters_accepted, 1u);
  EXPECT_EQ(scans_.at(0).dynamic_partition_files_pruned + scans_.at(0).dynamic_partition_files_kept, 6u);
}

TEST_P(DeltaSql, TypedPartitionsStatisticsAndJoinPruning) {
  register_table("typed", "delta-rs/delta-2.2.0-partitioned-types", "c1::INTEGER AS c1, c2, c3");
  expect_same("SELECT * FROM typed");
  expect_same("SELECT c2, c3 FROM typed WHERE c1 = 5");
  EXPECT_EQ(scans_.at(0).files_planned, 1u);
  expect_same("SELECT * FROM typed WHERE c3 > 5");  // statistics: the file whose c3 is 5 is skipped
  EXPECT_LT(scans_.at(0).files_planned, 3u);
  auto connection = context_->connect();
  ASSERT_FALSE(connection->Query("CREATE TEMP TABLE keys AS SELECT * FROM (VALUES (4), (6)) v(k)")->HasError());
  ASSERT_FALSE(reference_.Query("CREATE TABLE keys AS SELECT * FROM (VALUES (4), (6)) v(k)")->HasError());
  auto state = duckdb::make_shared_ptr<q::QueryScanMetrics>();
  connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, state);
  const std::string join = "SELECT c1, c2, c3 FROM typed JOIN keys ON c1 = k";
  EXPECT_EQ(sorted_rows(*connection->Query(join)), sorted_rows(*reference_.Query(join)));
  auto scans = state->registry.snapshot();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].dynamic_filters_accepted, 1u);
  EXPECT_EQ(scans[0].dynamic_partition_files_pruned, 1u);  // c1 = 5
  EXPECT_EQ(scans[0].dynamic_partition_files_kept, 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeltaSql, ::testing::Values(q::ReaderBackend::NativeAsync, q::ReaderBackend::OfficialKernel));

}  // namespace

namespace {

class DeltaSqlWide : public DeltaSql {};

TEST_P(DeltaSqlWide, ManyFilesOnSeveralThreadsAndEarlyStop) {
  auto made = q::EngineContext::create({4, std::nullopt, std::nullopt});
  ASSERT_TRUE(made.has_value());
  context_ = *made;
  register_table("covid", "delta-rs/COVID-19_NYT", "*");
  // Fingerprints rather than a million row texts keep the comparison fast.
  expect_same("SELECT count(*), sum(cases), sum(deaths), count(fips), count(DISTINCT county || state), min(date), "
              "max(date) FROM covid");
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0].files_planned, 8u);
  EXPECT_GT(scans_[0].scan_partitions_planned, 1u);
  expect_same("SELECT state, sum(cases), count(*) FROM covid WHERE county <> 'Unknown' GROUP BY state");
  expect_same("SELECT * FROM covid WHERE date = '2020-05-01' AND deaths > 10");
  expect_same("SELECT * FROM covid WHERE cases < 3 AND fips IS NULL");
  // A consumer that stops early ends every partition task and leaves the engine usable.
  auto connection = context_->connect();
  for (int i = 0; i < 3; ++i) {
    auto one = sorted_rows(*connection->Query("SELECT * FROM covid LIMIT 1"));
    EXPECT_EQ(one.size(), 1u);
  }
}

TEST_P(DeltaSqlWide, MissingDataFileFailsNamingTheFile) {
  const auto copy = std::filesystem::temp_directory_path() /
                    ("quorvel-missing-file-" + std::to_string(static_cast<int>(GetParam())) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(copy);
  std::filesystem::copy(t::delta_table("delta-rs/delta-0.8.0-partitioned"), copy, std::filesystem::copy_options::recursive);
  const std::string gone = "year=2021/month=4/day=5/part-00000-c5856301-3439-4032-a6fc-22b7bc92bebb.c000.snappy.parquet";
  std::filesystem::remove(copy / gone);
  auto made = q::EngineContext::create({});
  ASSERT_TRUE(made.has_value());
  context_ = *made;
  register_source("broken", copy.string());
  // The other files are still readable when a partition filter skips the broken one.
  auto rest = context_->connect()->Query("SELECT count(*) FROM broken WHERE year = '2020'");
  ASSERT_FALSE(rest->HasError()) << rest->GetError();
  auto connection = context_->connect();
  auto state = duckdb::make_shared_ptr<q::QueryScanMetrics>();
  connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, state);
  auto result = connection->Query("SELECT * FROM broken");
  ASSERT_TRUE(result->HasError());
  EXPECT_NE(result->GetError().find("part-00000-c5856301"), std::string::npos) << result->GetError();
  auto error = state->first_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), "delta_scan_file_read");
  auto again = context_->connect()->Query("SELECT count(*) FROM broken WHERE year = '2020'");
  ASSERT_FALSE(again->HasError()) << again->GetError();
  std::filesystem::remove_all(copy);
}

// The scan reads batches smaller than the engine's (a partition holds a few at once), yet
// DuckDB's Arrow result still comes out in batches of the engine's batch size: short ones only where
// a file or a producer ends.
TEST_P(DeltaSqlWide, ArrowResultBatchesStayWholeWhileTheScanReadsSmallerOnes) {
  constexpr std::uint64_t kOutput = 200000;
  auto made = q::EngineContext::create({2, kOutput, std::nullopt});
  ASSERT_TRUE(made.has_value());
  context_ = *made;
  register_source("covid", t::delta_table("delta-rs/COVID-19_NYT"));  // 1,111,930 rows in 8 files
  auto connection = context_->connect();
  auto state = duckdb::make_shared_ptr<q::QueryScanMetrics>();
  connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, state);
  auto result = connection->Submit("SELECT * FROM covid", duckdb::make_shared_ptr<duckdb::ArrowFormat>(kOutput));
  ASSERT_FALSE(result->HasError()) << result->GetError();
  duckdb::QueryResultStream<duckdb::ArrowFormat> stream(std::move(result));
  std::vector<std::uint64_t> lengths;
  std::uint64_t rows = 0;
  while (auto array = stream.Fetch()) {
    lengths.push_back(static_cast<std::uint64_t>(array->arrow_array.length));
    rows += lengths.back();
  }
  ASSERT_EQ(rows, 1111930u);
  for (auto n : lengths) EXPECT_LE(n, kOutput);
  const std::uint64_t whole = (rows + kOutput - 1) / kOutput;
  EXPECT_LE(lengths.size(), whole + 8 + 2) << "8 file ends and 2 producers may cut a batch short";
  auto scans = state->registry.snapshot();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].datafusion_output_batch_size, std::optional<std::uint64_t>(kOutput));
  // 200,000 rows split into equal read batches of at most the rows of one thread (the largest).
  const std::uint64_t cap = q::engine_read_batch_rows(1);
  const std::uint64_t parts = (kOutput + cap - 1) / cap;
  const std::uint64_t read = (kOutput + parts - 1) / parts;
  EXPECT_LT(read, kOutput);
  EXPECT_GE(scans[0].batches_produced, rows / read);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeltaSqlWide,
                         ::testing::Values(q::ReaderBackend::NativeAsync, q::ReaderBackend::OfficialKernel));

}  // namespace

#include <asio/thread_pool.hpp>

namespace {

TEST_P(DeltaSql, ScansRunOnTheRuntimeAttachedToTheirDatabase) {
  register_table("parts", "delta-rs/delta-0.8.0-partitioned",
                 "value, year::VARCHAR AS year, month::VARCHAR AS month, day::VARCHAR AS day");
  asio::thread_pool io(2);
  asio::thread_pool blocking(2);
  const auto& instance = *context_->database().instance;
  q::attach_scan_runtime(instance, q::ScanRuntime{io.get_executor(), blocking.get_executor()});
  expect_same("SELECT * FROM parts WHERE month <> '12'");
  q::detach_scan_runtime(instance);
  io.join();
  blocking.join();
  expect_same("SELECT * FROM parts");  // back on the default executors
}

}  // namespace

namespace {

struct TablePredicates {
  const char* table;
  std::vector<const char*> predicates;
};

// Rows leaving the scan under a predicate equal DuckDB evaluating the same predicate over the
// table's rows copied into a plain table (whose scan pushes nothing into ours); SELECT * itself is
// checked against the pyarrow reference in test_query_tool.py.
TEST_P(DeltaSql, RealTablesUnderPredicatesEqualDuckDbOverTheirRows) {
  const TablePredicates tables[] = {
      {"kernel/basic_partitioned",
       {"letter = 'a'", "letter <> 'a'", "letter IS NULL", "letter IN ('b', 'e')", "letter > 'b'", "number > 2",
        "a_float < 3.0", "a_float > 2.0", "a_float = 'NaN'::DOUBLE", "letter = 'a' OR number = 4",
        "letter = 'b' AND number >= 2", "NOT (letter = 'c')"}},
      {"kernel/basic-decimal-table",
       {"part = 0.00004", "part > 0", "part < -1000", "col1 = 0.00", "col1 > -1.5", "col3 <= 0", "part IS NULL",
        "part BETWEEN -1 AND 1"}},
      {"kernel/data-reader-timestamp_ntz",
       {"tsNtzPartition = TIMESTAMP '2021-11-18 02:30:00.123456'", "tsNtzPartition < TIMESTAMP '2020-01-01'",
        "tsNtzPartition IS NULL", "tsNtz > TIMESTAMP '2021-01-01'", "id IN (0, 3)", "tsNtz <> tsNtzPartition"}},
      {"delta-rs/partition-type-primitives",
       {"category = 'A'", "is_active = 'true'", "event_date >= '2023-01-02'", "year = '2021.0' AND id > 10",
        "category IN ('B', 'Z') OR value LIKE '%1%'"}},
      {"delta-rs/table-with-dv-small", {"value > 3", "value IN (1, 9)", "value IS NOT NULL"}},
      {"delta-rs/table_with_column_mapping", {"\"Company Very Short\" = 'BMS'", "\"Super Name\" > 'M'"}},
  };
  auto made = q::EngineContext::create({});
  ASSERT_TRUE(made.has_value());
  context_ = *made;
  int index = 0;
  for (const auto& table : tables) {
    const std::string name = "t" + std::to_string(index++);
    register_source(name, t::delta_table(table.table));
    auto connection = context_->connect();
    auto copied = connection->Query("CREATE TEMP TABLE plain AS SELECT * FROM " + name);
    ASSERT_FALSE(copied->HasError()) << copied->GetError();
    for (const char* predicate : table.predicates) {
      auto ours = sorted_rows(*connection->Query("SELECT * FROM " + name + " WHERE " + predicate));
      auto reference = sorted_rows(*connection->Query(std::string("SELECT * FROM plain WHERE ") + predicate));
      EXPECT_EQ(ours, reference) << table.table << ": " << predicate;
    }
  }
}

}  // namespace
