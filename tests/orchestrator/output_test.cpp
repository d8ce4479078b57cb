// Output planning and the single-output dry run, without a server.
#include <gtest/gtest.h>

#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "orchestrator/sql_server_workflows/output.hpp"
#include "orchestrator/workflow_fixtures.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

// Fills in the parts these tests do not vary: output name, target table and Replace mode. An error
// text checked below quotes `out`, so renaming it here changes what that check must expect. The
// mode defaults to DryRun, so a test of execution has to pass Execute itself.
o::OutputRequest request(const o::LazyTable& table, std::optional<std::string> conn = std::nullopt,
                         r::RunMode mode = r::RunMode::DryRun) {
  std::optional<r::MssqlConnectionConfig> own;
  // Without conn the request carries no connection of its own, which leaves planning to take the
  // session's default, or to fail if there is none.
  if (conn) own = r::MssqlConnectionConfig{*conn, std::nullopt};
  return {table, "out", "dbo", "target", own, r::LoadMode::Replace, mode};
}

// Keeps the order of the timings, so comparing the result checks both which phases ran and in what
// sequence.
std::vector<std::string> names(const std::vector<r::PhaseTimingReport>& timings) {
  std::vector<std::string> out;
  for (const auto& t : timings) out.push_back(t.phase_name);
  return out;
}

}  // namespace

TEST(OutputPlanning, TimingsConnectionsAndUnknownTables) {
  o::SessionOptions options;
  options.default_mssql_connection = r::MssqlConnectionConfig{"server=default", std::nullopt};
  auto session = t::new_session(std::move(options));
  auto part = t::add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto derived = t::alias(session, "SELECT value FROM part", "vals");

  // A Delta source has no SQL of its own to plan, so just the schema and target phases are timed;
  // the derived table below puts lazy_sql_planning in front of the same two.
  auto source_plan = o::plan_output(session, request(part));
  ASSERT_TRUE(source_plan.has_value()) << source_plan.error().display();
  EXPECT_EQ(names(source_plan->phase_timings), (std::vector<std::string>{"output_schema_planning", "sql_target_planning"}));
  EXPECT_EQ(source_plan->target.connection_source, r::ConnectionSource::ContextDefault);
  EXPECT_EQ(source_plan->target_plan.schema.column_mappings.size(), 4u);

  // The session default is still set here, so TargetOverride shows that a request's own connection
  // wins over it.
  auto derived_plan = o::plan_output(session, request(derived, "server=own"));
  ASSERT_TRUE(derived_plan.has_value());
  EXPECT_EQ(names(derived_plan->phase_timings),
            (std::vector<std::string>{"lazy_sql_planning", "output_schema_planning", "sql_target_planning"}));
  EXPECT_EQ(derived_plan->target.connection_source, r::ConnectionSource::TargetOverride);
  EXPECT_EQ(derived_plan->target.connection.connection_string, "server=own");

  // No table of this name was added, and both kinds of handle must fail with the same message. The
  // double quote in the name comes out escaped: gh"ost is shown as gh\"ost.
  for (auto kind : {o::TableKind::DerivedSql, o::TableKind::DeltaSource}) {
    auto missing = o::plan_output(session, request({"gh\"ost", 99, kind}));
    EXPECT_EQ(missing.error().get_if<r::CoreError::MssqlWorkflowPlanning>()->message,
              "lazy table `gh\\\"ost` is not registered in this session");
  }

  // Neither the session nor the request has a connection here, so a table that is registered still
  // cannot be planned as an output.
  auto bare = t::new_session();
  auto bare_part = t::add_source(bare, "part", "delta-rs/delta-0.8.0-partitioned");
  auto unconnected = o::plan_output(bare, request(bare_part));
  EXPECT_EQ(unconnected.error().kind(), "missing_mssql_connection");
  EXPECT_EQ(unconnected.error().display(), "MSSQL target for output `out` has no effective connection");
}

TEST(OutputDryRun, TheEntryPointsRefuseTheWrongModeAndRuntimeThreads) {
  o::SessionOptions options;
  options.default_mssql_connection = r::MssqlConnectionConfig{"server=tcp:127.0.0.1,1", std::nullopt};
  auto session = t::new_session(std::move(options));
  auto part = t::add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto runtime = o::QuorvelRuntime::create();
  ASSERT_TRUE(runtime.has_value());

  // Each entry point turns away the other's mode, and its message points the caller to the right
  // function.
  auto refused = o::dry_run_to_mssql(*runtime, session, request(part, std::nullopt, r::RunMode::Execute));
  EXPECT_EQ(refused.error().display(),
            "MSSQL workflow planning error: dry_run_to_mssql requires RunMode::DryRun; use write_to_mssql for execution");
  auto written = o::write_to_mssql(*runtime, session, request(part));
  EXPECT_EQ(written.error().display(), "MSSQL workflow planning error: write_to_mssql requires RunMode::Execute; use "
                                       "dry_run_to_mssql for dry-run planning");

  // Succeeds although the test starts no server for the default connection. A source table has no
  // SQL text, hence the absent identity, and it counts as its own used source.
  auto report = o::dry_run_to_mssql(*runtime, session, request(part));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->sql_identity, r::SqlIdentityReport::absent());
  EXPECT_EQ(report->used_source_names, std::vector<std::string>{"part"});

  // From a runtime thread every blocking entry point is refused at once.
  std::expected<r::DryRunWriteAllReport, r::CoreError> inside = std::unexpected(r::CoreError(r::CoreError::Config{""}));
  // The refusal is a returned value, so the coroutine itself still ends normally with 0. Since
  // `inside` starts out as a config error too, the message check below is what proves that the
  // call replaced it.
  auto done = runtime->block_on<int>([&]() -> asio::awaitable<std::expected<int, r::CoreError>> {
    inside = o::dry_run_all_to_mssql(*runtime, session, {request(part)});
    co_return 0;
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(inside.error().kind(), "config");
  EXPECT_NE(inside.error().display().find("cannot be called from inside an active asynchronous runtime"), std::string::npos);
}

TEST(OutputDryRun, IdenticalSqlTextsShareTheirIdentityAndUnreadSourcesAreNotUsed) {
  o::SessionOptions options;
  options.default_mssql_connection = r::MssqlConnectionConfig{"server=tcp:127.0.0.1,1", std::nullopt};
  auto session = t::new_session(std::move(options));
  t::add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto a = t::pending(session, "SELECT 1 AS one");
  auto b = t::pending(session, "SELECT 1 AS one");
  // Differs from the other two by one extra space. The identity follows the exact text, so SQL of
  // equal meaning still gets another identity.
  auto c = t::pending(session, "SELECT 1  AS one");
  auto ra = o::dry_run_output(session, request(a));
  auto rb = o::dry_run_output(session, request(b));
  auto rc = o::dry_run_output(session, request(c));
  ASSERT_TRUE(ra && rb && rc);
  EXPECT_EQ(ra->sql_identity, rb->sql_identity);
  EXPECT_NE(ra->sql_identity, rc->sql_identity);
  EXPECT_EQ(ra->sql_identity.status, r::SqlIdentityStatus::Present);
  // `part` is registered but the query reads no table, so registration alone must not count as
  // use.
  EXPECT_EQ(ra->source_usage_status, r::SourceUsageStatus::NotUsed);
  EXPECT_TRUE(ra->used_source_names.empty());
}
