// write_all failures after the outputs ran keep every output's outcome in the error's context.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestrator/workflow_fixtures.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_alias.hpp"
#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "orchestrator/sql_server_workflows/write_all/workflow.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

// The session engine's catalog, except that one restore step is refused: putting an alias's own
// view back ("register") or dropping its cached copy ("release").
class RefusingRestoreCatalog final : public o::AliasCatalog {
 public:
  // Takes ownership of the real catalog and forwards to it. `refused` selects the failing step by
  // exact text; another value would refuse nothing.
  RefusingRestoreCatalog(std::unique_ptr<o::AliasCatalog> engine, std::string refused)
      : engine_(std::move(engine)), refused_(std::move(refused)) {}
  std::expected<void, std::string> resolve(std::string_view alias) override { return engine_->resolve(alias); }
  std::expected<o::AliasCatalogEntry, std::string> materialize(std::string_view alias,
                                                               const o::SourceUsageLogHandle& usage) override {
    // Forwarded like resolve and deregister, so caching succeeds and the outputs run; the refusal
    // can only strike during the restore.
    return engine_->materialize(alias, usage);
  }
  std::expected<std::optional<o::AliasCatalogEntry>, std::string> deregister(std::string_view alias) override {
    return engine_->deregister(alias);
  }
  std::expected<void, std::string> register_entry(std::string_view alias, const o::AliasCatalogEntry& entry) override {
    // An entry without a cache table is the alias's own view. Registering the cached copy has one
    // set and passes, so the refusal hits the step that puts the view back, not the one that swaps
    // the copy in.
    if (!entry.cache_table && refused_ == "register") return std::unexpected(std::string("catalog is read-only"));
    return engine_->register_entry(alias, entry);
  }
  std::expected<void, std::string> release(const o::AliasCatalogEntry& entry) override {
    // Refused before the engine is reached, so the cached copy stays in the session's engine.
    if (refused_ == "release") return std::unexpected(std::string("catalog is read-only"));
    return engine_->release(entry);
  }

 private:
  std::unique_ptr<o::AliasCatalog> engine_;
  std::string refused_;
};

o::OutputRequest request(const o::LazyTable& table, std::string name) {
  o::OutputRequest r;
  r.table = table;
  // Copied here and moved two lines below; the other order would leave the output name empty. The
  // connection stays unset, so the session's default target applies.
  r.output_name = name;
  r.target_schema = "dbo";
  r.target_table = std::move(name);
  return r;
}

o::SessionOptions unreachable_target() {
  o::SessionOptions options;
  // Nothing listens on port 1: the first output fails to connect, the rest are skipped.
  options.default_mssql_connection =
      r::MssqlConnectionConfig{"server=tcp:127.0.0.1,1;user id=u;password=p;connect timeout=2", std::nullopt};
  return options;
}

std::string first_row(const o::QuorvelSession& session, const std::string& sql) {
  auto rows = t::query_rows(session, sql);
  // Rows from query_rows end in "|", so this text cannot be mistaken for a real row.
  return rows.empty() ? "no rows" : rows[0];
}

}  // namespace

TEST(WriteAllAfterOutputsRan, ARestoreFailureCarriesEveryOutcome) {
  const std::pair<std::string, std::string> cases[] = {
      {"register", "MSSQL workflow planning error: scoped MSSQL cache alias restore_register failed for `shared`: "
                   "catalog is read-only"},
      {"release", "MSSQL workflow planning error: scoped MSSQL cache alias restore_release failed for `shared`: "
                  "catalog is read-only"},
  };
  // A new session for each case, because a refused restore leaves the alias or its cached copy
  // behind and would disturb the next one.
  for (const auto& [refused, expected] : cases) {
    SCOPED_TRACE(refused);
    auto session = t::new_session(unreachable_target());
    t::add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
    auto shared = t::alias(session, "SELECT value, year FROM part WHERE value <> '3'", "shared");

    // Both outputs read `shared`, which gives Auto a reason to cache it. The last argument is a
    // factory that receives the session and wraps its engine catalog in the refusing one.
    auto result = t::run_on_io(o::write_all(session, {request(shared, "first"), request(shared, "second")},
                                            o::CacheMode::Auto, [refused](const o::QuorvelSession& s) {
                                              return std::make_unique<RefusingRestoreCatalog>(o::engine_alias_catalog(s),
                                                                                              refused);
                                            }));
    // A failed output alone would still give a report, as the concurrency test shows. It is the
    // failed restore that turns the whole call into an error.
    ASSERT_FALSE(result.has_value());
    const auto& error = result.error();
    EXPECT_EQ(error.kind(), "mssql_workflow_planning");
    EXPECT_EQ(error.phase(), "mssql_workflow_planning");
    EXPECT_EQ(error.display(), expected);
    auto context = error.context_json();
    ASSERT_TRUE(context.has_value());
    const auto& workflow = *context;
    // The counts must add up: 2 outputs are 0 succeeded, 1 failed and 1 skipped. "first" cannot
    // connect, and "second" is skipped with "first" named as the reason.
    EXPECT_EQ(workflow["output_count"], 2);
    EXPECT_EQ(workflow["succeeded_count"], 0);
    EXPECT_EQ(workflow["failed_count"], 1);
    EXPECT_EQ(workflow["skipped_count"], 1);
    EXPECT_EQ(workflow["all_succeeded"], false);
    ASSERT_EQ(workflow["outputs"].size(), 2u);
    EXPECT_EQ(workflow["outputs"][0]["kind"], "failure");
    EXPECT_EQ(workflow["outputs"][0]["output_name"], "first");
    EXPECT_EQ(workflow["outputs"][1]["kind"], "skipped");
    EXPECT_EQ(workflow["outputs"][1]["output_name"], "second");
    EXPECT_EQ(workflow["outputs"][1]["skipped"]["reason"]["failed_output_name"], "first") << workflow.dump();
  }
}

TEST(WriteAllConcurrency, OverlappingCallsLeaveTheSharedAliasOnItsOwnView) {
  // On one worker too: a call waiting for the session's alias lock must not hold the worker.
  for (const std::size_t workers : {1, 2}) {
    SCOPED_TRACE(workers);
    auto session = t::new_session(unreachable_target(), workers);
    t::add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
    auto shared = t::alias(session, "SELECT value, year FROM part WHERE value <> '3'", "shared");
    // The view's SQL is kept so that the text after all calls can be compared with it.
    const auto view_sql = first_row(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'shared'");
    // Makes sure that the saved text is the alias's own view. If it already pointed at a cached
    // copy, the comparison at the end would prove nothing.
    ASSERT_EQ(view_sql.find("__quorvel_cache"), std::string::npos);

    constexpr int kCalls = 4;
    // One slot per caller: the threads write to different strings, so no lock is needed. The
    // vector must keep its size while they run.
    std::vector<std::string> failures(kCalls);
    {
      // The jthreads join when this scope closes, so the checks below start after every caller has
      // finished and may read the slots and the session without a race.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
          // Four callers with three rounds each make twelve calls that swap the same alias, which
          // gives them many chances to overlap.
          for (int round = 0; round < 3; ++round) {
            // Output names differ between callers, so the alias is what they share. Two requests
            // per call are needed for it to be cached at all.
            auto report = o::write_all(session.runtime(), session,
                                       {request(shared, "a" + std::to_string(i)), request(shared, "b" + std::to_string(i))},
                                       o::CacheMode::Auto);
            // The unreachable server fails the outputs, never the call: the aliases were restored.
            if (!report) failures[i] = report.error().display();
            else if (report->cache.aliases.empty()) failures[i] = "no alias was cached";
          }
        });
      }
    }
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // The four checks cover different leftovers: the alias must have its own SQL again, still
    // return its 6 rows, leave no table in the cache schema, and leave no entry in the session's
    // ledger.
    EXPECT_EQ(first_row(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'shared'"), view_sql);
    EXPECT_EQ(first_row(session, "SELECT count(*) FROM shared"), "6|");
    EXPECT_EQ(first_row(session, "SELECT count(*) FROM duckdb_tables() WHERE schema_name = '__quorvel_cache'"), "0|");
    EXPECT_TRUE(session.cache_alias_ledger().aliases.empty());
  }
}
