/*
 * Checks Delta table providers against facts read straight from the transaction log. The first
 * test replays the JSON commits itself and compares the totals with the provider's row estimates;
 * the second registers one table under two names and reads its columns and row count through
 * DuckDB. Both load a source, run the protocol preflight on it and only then move source and
 * report onward.
 */
#include <gtest/gtest.h>

#include <arrow/type.h>
#include <duckdb.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "query_engine/catalog/provider.hpp"
#include "query_engine/catalog/registration.hpp"
#include "query_engine/context.hpp"
#include "table_formats/delta/preflight.hpp"

namespace q = quorvel::query_engine;
namespace d = quorvel::delta;
namespace t = quorvel::testing;

namespace {

// Marks an active file without statistics inside log_counts; it is tested before summing and never
// added to a total.
constexpr std::uint64_t kNoStats = std::numeric_limits<std::uint64_t>::max();

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. The preflight
// reads the source, so it has to run before the source is moved into try_new.
std::shared_ptr<const q::DeltaTableProvider> provider_of(const std::string& table) {
  auto source = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "src", t::delta_table(table), {}});
  EXPECT_TRUE(source.has_value());
  auto report = d::preflight_delta_protocol(*source);
  EXPECT_TRUE(report.has_value());
  auto provider = q::DeltaTableProvider::try_new(std::move(*source), std::move(*report), std::nullopt, {});
  EXPECT_TRUE(provider.has_value());
  return *provider;
}

// numRecords of the active files and the deletion-vector cardinalities, by replaying the JSON commits;
// none when an active file has no statistics.
std::optional<std::pair<std::uint64_t, std::uint64_t>> log_counts(const std::string& table) {
  std::vector<std::filesystem::path> commits;
  for (const auto& e : std::filesystem::directory_iterator(table + "/_delta_log")) {
    if (t::is_commit_file(e.path())) commits.push_back(e.path());
  }
  // Directory iteration has no defined order. Commit file names are zero-padded versions, so
  // sorting the paths gives the order in which the commits apply.
  std::sort(commits.begin(), commits.end());
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> active;
  for (const auto& path : commits) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const auto a = nlohmann::json::parse(line);
      // A removed file leaves the map, so its missing statistics no longer matter. Adding a path
      // again overwrites the entry, so a new deletion vector replaces the old count instead of
      // adding to it.
      if (a.contains("remove")) active.erase(a["remove"]["path"].get<std::string>());
      if (a.contains("add")) {
        if (!a["add"].contains("stats") || !a["add"]["stats"].is_string()) {
          active[a["add"]["path"].get<std::string>()] = {kNoStats, 0};
          continue;
        }
        // The stats field is a string that itself holds JSON, hence the second parse.
        const auto stats = nlohmann::json::parse(a["add"]["stats"].get<std::string>());
        const std::uint64_t dv = a["add"].contains("deletionVector") && !a["add"]["deletionVector"].is_null()
                                     ? a["add"]["deletionVector"]["cardinality"].get<std::uint64_t>()
                                     : 0;
        active[a["add"]["path"].get<std::string>()] = {stats["numRecords"].get<std::uint64_t>(), dv};
      }
    }
  }
  // Sums recorded rows in first and deleted rows in second. A single active file without
  // statistics makes the whole result empty, since a partial sum would pass for a real total.
  std::pair<std::uint64_t, std::uint64_t> out{0, 0};
  for (const auto& [path, counts] : active) {
    if (counts.first == kNoStats) return std::nullopt;
    out.first += counts.first;
    out.second += counts.second;
  }
  return out;
}

TEST(Provider, RowEstimatesFollowTheLogStatistics) {
  for (const char* table : {"delta-rs/simple_table", "delta-rs/table-with-dv-small", "kernel/basic_partitioned"}) {
    const auto counts = log_counts(t::delta_table(table));
    const auto provider = provider_of(table);
    // numRecords still includes rows marked as deleted, so it is the upper bound, and the estimate
    // subtracts the deletion vectors. With 10 recorded and 2 deleted rows, max_rows would be 10
    // and estimated_rows 8.
    EXPECT_EQ(provider->max_rows(), counts ? std::optional(counts->first) : std::nullopt) << table;
    EXPECT_EQ(provider->estimated_rows(), counts ? std::optional(counts->first - counts->second) : std::nullopt)
        << table;
  }
  // Make sure the loop above really met both special cases: a table without complete statistics
  // and one with deleted rows. Without these checks, a changed fixture could leave a branch
  // untested.
  EXPECT_FALSE(log_counts(t::delta_table("delta-rs/simple_table")).has_value());
  EXPECT_GT(log_counts(t::delta_table("delta-rs/table-with-dv-small"))->second, 0u);
  EXPECT_EQ(provider_of("delta-rs/simple_table")->debug_string(),
            "DeltaTableProvider { source_name: \"src\", snapshot_version: 4, .. }");
}

TEST(Provider, EngineShowsEveryColumnAndReadsRows) {
  auto context = *q::EngineContext::create({});
  std::vector<q::DeltaRegistrationRequest> requests;
  // A name the source rules allow but DuckDB reserves: it is registered, and SQL must quote it.
  for (const auto* name : {"check", "typed"}) {
    auto source = d::load_delta_source(
        d::DeltaSourceRequest{std::nullopt, name, t::delta_table("delta-rs/delta-0.8.0-partitioned"), {}});
    ASSERT_TRUE(source.has_value());
    auto report = d::preflight_delta_protocol(*source);
    requests.push_back({std::nullopt, std::move(*source), std::move(*report)});
  }
  ASSERT_TRUE(q::register_delta_source_table(*context, std::move(requests), {}).has_value());
  // The expected columns come from the log, so the engine is not compared with itself.
  const auto expected = t::log_columns(t::delta_table("delta-rs/delta-0.8.0-partitioned"));
  EXPECT_EQ(t::engine_columns(context->database(), "\"check\""), expected);
  // An unquoted name in other letter case still finds the view registered as "typed".
  EXPECT_EQ(t::engine_columns(context->database(), "TYPED"), expected);
  std::string error;
  // Unquoted, the reserved word is a syntax error, so no columns come back and the error text is
  // filled.
  EXPECT_TRUE(t::engine_columns(context->database(), "check", &error).empty());
  EXPECT_FALSE(error.empty());

  duckdb::Connection connection(context->database());
  auto rows = connection.Query("SELECT count(*) FROM typed");
  ASSERT_FALSE(rows->HasError()) << rows->GetError();
  auto chunk = rows->FetchRaw();
  ASSERT_TRUE(chunk && chunk->size() == 1);
  EXPECT_EQ(chunk->GetValue(0, 0).GetValue<std::int64_t>(), 7);  // the commit's numOutputRows
}

}  // namespace
