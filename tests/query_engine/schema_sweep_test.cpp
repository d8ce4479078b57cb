/*
 * Registers Delta tables from three writers with a session and checks that the engine shows the
 * columns their logs declare. json_only_tables picks the tables, and the test then compares
 * log_columns with engine_columns for those that register. A table may be refused only with one of
 * three error kinds, and a refused table is not compared.
 */
#include <gtest/gtest.h>

#include <duckdb.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "orchestrator/session/session.hpp"

namespace o = quorvel::orchestrator;
namespace d = quorvel::delta;
namespace t = quorvel::testing;

namespace {

// Tables whose log is JSON commits only, so the test can read the schema from the log itself.
std::vector<std::string> json_only_tables() {
  std::vector<std::string> out;
  for (const char* writer : {"delta-rs", "kernel", "spark"}) {
    for (const auto& dir : std::filesystem::directory_iterator(t::delta_table(writer))) {
      const auto log = dir.path() / "_delta_log";
      if (!std::filesystem::is_directory(log)) continue;
      bool json = false;
      bool other = false;
      for (const auto& f : std::filesystem::directory_iterator(log)) {
        const auto name = f.path().filename().string();
        // Commit files are named with 20 digits plus `.json`, which makes 25 characters.
        if (name.ends_with(".json") && name.size() == 25) json = true;
        if (name.find("checkpoint") != std::string::npos || name.ends_with(".parquet")) other = true;
      }
      if (json && !other) out.push_back(std::string(writer) + "/" + dir.path().filename().string());
    }
  }
  // Directory order is unspecified; sorting makes the generated table names repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SchemaSweep, EveryReadableTableShowsItsLogSchemaThroughTheEngine) {
  auto session = o::QuorvelSession::create({});
  ASSERT_TRUE(session.has_value());
  int registered = 0;
  for (const auto& table : json_only_tables()) {
    SCOPED_TRACE(table);
    const std::string name = "t" + std::to_string(registered + 1000);
    auto lazy = session->register_delta_source(d::DeltaSourceRequest{std::nullopt, name, t::delta_table(table), {}});
    if (!lazy) {
      // Only protocol refusals and tables this fixture set carries without their data are expected here.
      EXPECT_TRUE(lazy.error().kind() == "delta_protocol_compatibility" || lazy.error().kind() == "delta_snapshot_load" ||
                  lazy.error().kind() == "delta_source_schema")
          << table << ": " << lazy.error().display();
      continue;
    }
    // Counted before the comparison, so a registered name is not used twice even when the log
    // cannot be read; a refused table leaves its name free.
    ++registered;
    std::string error;
    std::vector<std::pair<std::string, std::string>> expected;
    try {
      expected = t::log_columns(t::delta_table(table));
    } catch (const std::exception& e) {
      ADD_FAILURE() << table << ": " << e.what();
      continue;
    }
    EXPECT_EQ(t::engine_columns(session->context().database(), name, &error), expected) << table << " " << error;
  }
  // Without this floor, a run where most tables are refused would pass.
  EXPECT_GT(registered, 20);
}

}  // namespace
