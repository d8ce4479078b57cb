// Sessions end to end over real sources: a table in S3 (moto) reads as the same table on disk does,
// and an executed query over two sources yields source usage with its scans' own statistics.
#include <gtest/gtest.h>

#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <duckdb.hpp>
#include <nlohmann/json.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "orchestrator/session/session.hpp"
#include "orchestrator/session/source_report/source_report.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "report/source_scan.hpp"
#include "table_formats/delta_s3/test_servers.hpp"

namespace o = quorvel::orchestrator;
namespace q = quorvel::query_engine;
namespace r = quorvel::report;
namespace sr = quorvel::orchestrator::source_report;
namespace t = quorvel::testing;
namespace fs = std::filesystem;

namespace {

// Everything but the reader backend stays at its default, so a difference between two sessions of
// this test comes from the backend alone. The session is moved out of the result, and the caller
// owns it.
o::QuorvelSession session_with(q::ReaderBackend backend) {
  o::SessionOptions options;
  options.provider_scan_options.reader_backend = backend;
  auto session = o::QuorvelSession::create(std::move(options));
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  return std::move(*session);
}

// Runs one statement on a connection of its own and returns the first cell of the first chunk. An
// error or an empty result gives the largest 64-bit value, which can match neither the 0 expected
// of a difference query nor a real row count.
std::uint64_t single_count(o::QuorvelSession& session, const std::string& sql) {
  auto result = session.context().connect()->Query(sql);
  EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
  if (result->HasError()) return ~0ull;
  auto chunk = result->Fetch();
  return chunk ? chunk->GetValue(0, 0).GetValue<std::uint64_t>() : ~0ull;
}

// Partitioned, deletion vectors, column mapping.
const std::vector<std::string> kS3Tables = {"delta-rs/delta-0.8.0-partitioned", "kernel/table-with-dv-small",
                                            "delta-rs/table_with_column_mapping"};

TEST(SessionS3, SourcesInS3ReadAsTheSameTablesOnDisk) {
  // Each pair joins a table's directory on disk with its key prefix in the bucket. The prefix must
  // match the path in the S3 location registered below, so both are built as tables/ plus the
  // fixture name.
  std::vector<std::pair<std::string, std::string>> uploads;
  for (const auto& table : kS3Tables) uploads.emplace_back(t::delta_table(table), "tables/" + table);
  // Declared outside the backend loop, so both backends read the same uploaded objects and the
  // server outlives each session that reads from it.
  qv_test::MotoServer server(uploads);
  for (const auto backend : {q::ReaderBackend::NativeAsync, q::ReaderBackend::OfficialKernel}) {
    SCOPED_TRACE(backend == q::ReaderBackend::NativeAsync ? "native" : "kernel");
    auto session = session_with(backend);
    for (std::size_t i = 0; i < kS3Tables.size(); ++i) {
      SCOPED_TRACE(kS3Tables[i]);
      // Fixture names hold slashes, dots and dashes, which a source name or an unquoted SQL
      // identifier can't, so the index names the sources: the first table becomes local_0 and
      // remote_0.
      const auto local = "local_" + std::to_string(i);
      const auto remote = "remote_" + std::to_string(i);
      auto on_disk = session.register_delta_source({std::nullopt, local, t::delta_table(kS3Tables[i]), {}});
      ASSERT_TRUE(on_disk.has_value()) << on_disk.error().display();
      // Registered in the same session as the copy on disk, so a single query can compare the two.
      auto in_s3 = session.register_delta_source(
          {std::nullopt, remote, "s3://" + server.bucket + "/tables/" + kS3Tables[i], server.options()});
      ASSERT_TRUE(in_s3.has_value()) << in_s3.error().display();

      const auto columns = t::engine_columns(session.context().database(), remote);
      // Two empty column lists would also compare equal, so the remote one must have columns
      // first.
      EXPECT_FALSE(columns.empty());
      EXPECT_EQ(columns, t::engine_columns(session.context().database(), local));

      const auto rows = single_count(session, "SELECT count(*) FROM " + local);
      // Empty tables would pass all the comparisons below, so the table on disk must yield rows.
      EXPECT_GT(rows, 0u);
      EXPECT_EQ(single_count(session, "SELECT count(*) FROM " + remote), rows);
      // EXCEPT ALL counts duplicates: a row found three times in S3 and twice on disk leaves one
      // row. This direction shows only that S3 has nothing extra; the reverse query below finds
      // rows that S3 lacks. Both at 0 mean the same rows, each the same number of times.
      EXPECT_EQ(single_count(session, "SELECT count(*) FROM (SELECT * FROM " + remote + " EXCEPT ALL SELECT * FROM " +
                                          local + ")"),
                0u);
      EXPECT_EQ(single_count(session, "SELECT count(*) FROM (SELECT * FROM " + local + " EXCEPT ALL SELECT * FROM " +
                                          remote + ")"),
                0u);
    }
  }
}

// The live data files of a table whose log is JSON commits only (paths as the log writes them).
std::set<std::string> live_files(const std::string& table) {
  std::set<std::string> live;
  t::for_each_log_action(table, [&](const nlohmann::json& action) {
    // The set is right only if the actions arrive in log order. A path added in one commit and
    // removed in a later one ends up absent, and one added again after that is live once more.
    if (action.contains("add")) live.insert(action["add"]["path"].get<std::string>());
    if (action.contains("remove")) live.erase(action["remove"]["path"].get<std::string>());
  });
  return live;
}

// Sums the row counts in the Parquet footers, so no data is decoded and the session's own reader
// is not involved. Deletion vectors are not subtracted, so the sum equals a table's rows only
// where it has none. An empty set gives 0.
std::uint64_t parquet_rows(const std::string& table, const std::set<std::string>& files) {
  std::uint64_t rows = 0;
  for (const auto& file : files) rows += parquet::ParquetFileReader::OpenFile(table + "/" + file)->metadata()->num_rows();
  return rows;
}

TEST(SessionSourceUsage, AnExecutedJoinReportsItsScansStatistics) {
  // The third table is registered but named in no query, to show what a source reports when
  // nothing reads it.
  const std::map<std::string, std::string> tables = {{"events", "delta-rs/delta-0.8.0-partitioned"},
                                                     {"letters", "kernel/basic_partitioned"},
                                                     {"unused", "delta-rs/simple_table"}};
  auto session = session_with(q::ReaderBackend::NativeAsync);
  for (const auto* name : {"events", "letters", "unused"}) {
    auto registered = session.register_delta_source({std::nullopt, name, t::delta_table(tables.at(name)), {}});
    ASSERT_TRUE(registered.has_value()) << registered.error().display();
  }
  // The join is only planned here; its statement becomes the last pending table of the session,
  // which is where the test picks it up to run it.
  auto joined = session.table_from_sql("SELECT e.value, l.letter, l.number FROM events e CROSS JOIN letters l");
  ASSERT_TRUE(joined.has_value()) << joined.error().display();

  // Run the planned query as an output's stream does, with the scans' counters registered.
  auto connection = session.context().connect();
  // The test keeps a shared pointer to the counters that it puts into the connection's state, so
  // it can read them after the query. They go in before the query starts, as its scans have to
  // find them there.
  auto scans = duckdb::make_shared_ptr<q::QueryScanMetrics>();
  connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, scans);
  // Query takes ownership of the statement it is given, so it gets a copy and the session keeps
  // its planned one.
  auto result = connection->Query(session.pending_tables().back().view.statement->Copy());
  ASSERT_FALSE(result->HasError()) << result->GetError();

  // Expected figures from the tables' own logs and Parquet footers.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected;  // name -> files, rows
  for (const auto* name : {"events", "letters"}) {
    const auto path = t::delta_table(tables.at(name));
    const auto files = live_files(path);
    expected[name] = {files.size(), parquet_rows(path, files)};
  }
  std::uint64_t joined_rows = 0;
  while (auto chunk = result->Fetch()) joined_rows += chunk->size();
  // A cross join has no condition, so each event meets each letter: 3 events and 4 letters would
  // give 12 rows. A row lost or repeated on either side changes the product.
  EXPECT_EQ(joined_rows, expected["events"].second * expected["letters"].second);

  // Taken after the result has been read to its end, so that the completed counts can be compared
  // with the planned ones. Only the two scanned sources have an entry.
  const auto stats = scans->registry.snapshot();
  ASSERT_EQ(stats.size(), 2u);
  // The output name is made up here; the reports must trace it through the joined table's handle
  // back to both sources.
  const std::vector<sr::PlannedOutputView> outputs{{"joined_out", *joined}};
  auto reports = sr::collect_source_reports(session, outputs, stats);
  ASSERT_TRUE(reports.has_value()) << reports.error().display();
  // There is a report for each registered source, so three come back from two sets of scan
  // statistics.
  ASSERT_EQ(reports->size(), 3u);
  for (const auto& report : *reports) {
    SCOPED_TRACE(report.source_name);
    if (report.source_name == "unused") {
      EXPECT_EQ(report.usage_status, r::SourceUsageStatus::NotUsed);
      EXPECT_TRUE(report.used_by_output_names.empty());
      // A source that was not read has no statistics at all, which a reader can tell apart from a
      // scan that produced 0 rows.
      EXPECT_FALSE(report.provider_read_stats.has_value());
      continue;
    }
    EXPECT_EQ(report.usage_status, r::SourceUsageStatus::Used);
    EXPECT_EQ(report.used_by_output_names, std::vector<std::string>{"joined_out"});
    ASSERT_TRUE(report.provider_read_stats.has_value());
    const auto& read = *report.provider_read_stats;
    const auto [files, rows] = expected.at(report.source_name);
    EXPECT_EQ(read.source_name, report.source_name);
    EXPECT_EQ(read.files_planned, files);
    EXPECT_EQ(read.files_completed, files);
    // The query has no filter and no limit, so each scan must hand over all rows of its files, and
    // exactly once: the repetition made by the cross join must not show up in this count.
    EXPECT_EQ(read.rows_produced, rows);
    // Without this lower bound, 0 completed out of 0 planned partitions would pass the next check.
    EXPECT_GE(read.scan_partitions_completed, 1u);
    EXPECT_EQ(read.scan_partitions_completed, read.scan_partitions_planned);
    const auto json = r::source_report_to_json(report);
    EXPECT_EQ(json["provider_read_stats"]["rows_produced"], rows);
    // In the JSON, the file count is an object with the number under its value key, while the read
    // statistics hold plain numbers.
    EXPECT_EQ(json["file_count"]["value"], files);
  }
}

}  // namespace
