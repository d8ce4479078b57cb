/*
 * Checks a session from its options to the lookup of its tables, mostly against local Delta
 * fixtures. Options are validated in a fixed order before a session exists, and those that pass
 * must reach the engine, which is locked against changes through SQL and whose threads end with
 * the session. A registration adds a source, an engine view and the next table id together, or
 * changes none of them. The expected schemas and versions are read from the tables' own logs, so
 * the session is compared with an independent source. Handles returned by a registration are then
 * resolved by kind and id.
 */
#include <gtest/gtest.h>

#include <arrow/type.h>
#include <duckdb.hpp>

#include "query_engine/catalog/table_function.hpp"
#include "query_engine/execution/delta_scan.hpp"

#include "observability/capture.hpp"
#include "orchestrator/session/session.hpp"
#include "orchestrator/delta_fixtures.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;
using quorvel::delta::DeltaSourceRequest;

namespace {

// Hands the session over by move, so the caller's scope decides when it and its engine end.
// Without an argument all options keep their defaults.
o::QuorvelSession new_session(o::SessionOptions options = {}) {
  auto session = o::QuorvelSession::create(std::move(options));
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  return std::move(*session);
}

// Without a version the request asks for the latest snapshot. A version of 0 is a real choice, the
// table's first commit, and differs from leaving it out. The table is a fixture name, so requests
// for other locations are built by hand in the tests.
DeltaSourceRequest request(std::string name, std::string table, std::optional<std::uint64_t> version = std::nullopt) {
  return DeltaSourceRequest{version, std::move(name), t::delta_table(table), {}};
}

// Everything a failed registration must leave as it was.
struct SessionState {
  std::size_t sources;
  std::uint64_t next_id;
  std::vector<std::string> views;
  std::size_t providers;
  // The defaulted comparison covers each member, so a field added to this struct is compared
  // without further changes.
  bool operator==(const SessionState&) const = default;
};

// Looks at both sides of a registration: the session's source list and id counter, and the
// engine's views and providers. A failure that undid only one side would still show up as a
// difference.
SessionState state_of(const o::QuorvelSession& s) {
  return {s.sources().size(), s.next_table_id(), t::engine_views(s.context().database()),
          s.context().providers()->size()};
}

TEST(SessionOptions, ChecksInOrderAndKeepsTheFirstFailure) {
  struct Case {
    const char* what;
    o::SessionOptions options;
    // The kind must match exactly, while the display text only has to contain the given part.
    std::string kind;
    std::string display;
  };
  // Two options are invalid at once, so the error shows which check runs first: it must name
  // target_partitions.
  o::SessionOptions both_zero;
  both_zero.target_partitions = 0;
  both_zero.output_batch_size = 0;
  o::SessionOptions batch_zero;
  batch_zero.output_batch_size = 0;
  o::SessionOptions scan_zero;
  // Again two bad values, now across groups: the error must come from the scan options and not
  // from max_parallel_outputs.
  scan_zero.provider_scan_options.output_buffer_capacity_per_partition = 0;
  scan_zero.max_parallel_outputs = 0;
  o::SessionOptions outputs_zero;
  outputs_zero.max_parallel_outputs = 0;
  // Well formed but above what is supported, so it needs a message other than the one for 0, and
  // one that repeats the requested number.
  o::SessionOptions outputs_four;
  outputs_four.max_parallel_outputs = 4;
  const Case cases[] = {
      {"target_partitions before output_batch_size", both_zero, "batch_pipeline", "target_partitions"},
      {"output_batch_size", batch_zero, "batch_pipeline", "output_batch_size"},
      {"scan options before max_parallel_outputs", scan_zero, "config",
       "output_buffer_capacity_per_partition must be greater than zero"},
      {"max_parallel_outputs 0", outputs_zero, "mssql_workflow_planning", "max_parallel_outputs must be at least 1"},
      {"max_parallel_outputs 4", outputs_four, "mssql_workflow_planning",
       "parallel MSSQL output writers are not supported; requested 4"},
  };
  for (const auto& c : cases) {
    auto session = o::QuorvelSession::create(c.options);
    ASSERT_FALSE(session.has_value()) << c.what;
    EXPECT_EQ(session.error().kind(), c.kind) << c.what;
    EXPECT_NE(session.error().display().find(c.display), std::string::npos) << c.what << ": " << session.error().display();
  }
  auto first = o::QuorvelSession::create(both_zero);
  // Besides its text, the error carries a typed payload; the lookup gives null if the error is of
  // another type, so the pointer is checked before its fields are read.
  const auto* batch = first.error().get_if<r::CoreError::BatchPipeline>();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->option, "target_partitions");
  EXPECT_EQ(batch->message, "must be greater than zero");
  // Kind and phase are separate: the kind here is batch_pipeline, yet the phase is config, since
  // the options are refused before anything runs.
  EXPECT_EQ(first.error().phase(), "config");
}

TEST(SessionOptions, DefaultConnectionIsReplacedWhole) {
  auto options = o::SessionOptions{}.with_default_mssql_connection_string(r::MssqlConnectionConfig{"Server=a", "first"});
  // The second config has no label. Merging the two field by field would keep the label "first"
  // beside the new connection string, and the label check below would catch that.
  options = std::move(options).with_default_mssql_connection_string(r::MssqlConnectionConfig{"Server=b", std::nullopt});
  ASSERT_TRUE(options.default_mssql_connection.has_value());
  EXPECT_EQ(options.default_mssql_connection->connection_string, "Server=b");
  EXPECT_FALSE(options.default_mssql_connection->display_label.has_value());
  EXPECT_TRUE(o::validate_session_options(options).has_value());
}

TEST(SessionOptions, BatchOptionsReachTheEngine) {
  o::SessionOptions options;
  // 1 is the smallest value that validation lets through for both options, as 0 is refused, so the
  // engine must take it as it is and not round it up.
  options.target_partitions = 1;
  options.output_batch_size = 1;
  auto session = new_session(options);
  EXPECT_EQ(session.context().target_partitions(), 1u);
  EXPECT_EQ(session.context().output_batch_size(), 1u);

  o::SessionOptions three;
  three.target_partitions = 3;
  EXPECT_EQ(new_session(three).context().target_partitions(), 3u);

  // Absent: DuckDB's own defaults (its thread count is the machine's, at least 1).
  auto defaults = new_session();
  EXPECT_GE(defaults.context().target_partitions(), 1u);
  EXPECT_EQ(defaults.context().output_batch_size(), quorvel::query_engine::kEngineDefaultOutputBatchSize);
}

// Counts the entries of the process's task directory, one per thread, before, during and after a
// session. The inner block ends the session, and its destructor must have joined its threads by
// the time the last count is taken.
TEST(SessionEngine, DroppingTheSessionStopsTheEngineThreads) {
  auto count_threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // Every thread a session starts, its scans' I/O and decode threads included, is its own.
  const auto before = count_threads();
  {
    o::SessionOptions options;
    options.target_partitions = 4;
    auto session = new_session(options);
    // A source is registered so that threads started by loading a table are counted as well, and
    // not just those of the engine.
    ASSERT_TRUE(session.register_delta_source(request("src", "delta-rs/simple_table")).has_value());
    // Shows that the session did start threads; otherwise the equal counts at the end would prove
    // nothing.
    EXPECT_GT(count_threads(), before);
  }
  EXPECT_EQ(count_threads(), before);
}

TEST(SessionEngine, IsLockedDown) {
  auto session = new_session();
  // Opened directly on the database and not through the session, so the refusals must come from
  // the database's own settings rather than from how the session sets up a connection.
  duckdb::Connection connection(session.context().database());
  const char* refused[] = {
      "SET threads = 2",
      "SET enable_external_access = true",
      "SELECT * FROM read_csv('/etc/passwd')",
      "INSTALL httpfs",
  };
  for (const auto* sql : refused) {
    auto result = connection.Query(sql);
    EXPECT_TRUE(result->HasError()) << sql;
  }
}

TEST(SessionRegistry, RegistersLocalTablesWithTheirLogSchemas) {
  auto session = new_session();
  const char* tables[] = {"delta-rs/simple_table", "kernel/basic_partitioned", "delta-rs/delta-0.8.0-partitioned",
                          "delta-rs/table_with_column_mapping", "delta-rs/table-with-dv-small"};
  // Follows the id that the session should give next. Ids start at 0 and rise by one with each
  // success, so the first table is t0 with id 0 and the fifth is t4 with id 4.
  std::uint64_t id = 0;
  for (const auto* table : tables) {
    const std::string name = "t" + std::to_string(id);
    auto lazy = session.register_delta_source(request(name, table));
    ASSERT_TRUE(lazy.has_value()) << table << ": " << lazy.error().display();
    EXPECT_EQ(*lazy, (o::LazyTable{name, id, o::TableKind::DeltaSource}));
    // Read from the table's log by the fixture helper, so the view's columns are checked against
    // the table and not against the session's own schema.
    auto expected = t::log_columns(t::delta_table(table));
    EXPECT_EQ(t::engine_columns(session.context().database(), name), expected) << table;
    const auto* source = session.find_source(name);
    ASSERT_NE(source, nullptr);
    // Stops the test on a wrong count before the entries are indexed. The order matters too:
    // loading, then the protocol check, then registration.
    ASSERT_EQ(source->phase_timings.size(), 3u);
    EXPECT_EQ(source->phase_timings[0].phase_name, "source_loading");
    EXPECT_EQ(source->phase_timings[1].phase_name, "protocol_preflight");
    EXPECT_EQ(source->phase_timings[2].phase_name, "datafusion_registration");
    EXPECT_EQ(source->schema->num_fields(), static_cast<int>(expected.size()));
    EXPECT_TRUE(source->table_uri.starts_with("file:///")) << source->table_uri;
    EXPECT_TRUE(source->table_uri.ends_with("/")) << source->table_uri;
    ++id;
  }
  EXPECT_EQ(session.sources().size(), std::size(tables));
  EXPECT_EQ(session.next_table_id(), std::size(tables));
}

TEST(SessionRegistry, TimeTravelAndLatestVersions) {
  auto session = new_session();
  // simple_table has commits 0..4 (one JSON file per version).
  std::size_t commits = 0;
  for (const auto& e : std::filesystem::directory_iterator(t::delta_table("delta-rs/simple_table") + "/_delta_log")) {
    if (e.path().extension() == ".json") ++commits;
  }
  // With a single commit, version 0 would also be the latest, and the two registrations below
  // could not be told apart.
  ASSERT_GT(commits, 1u);
  ASSERT_TRUE(session.register_delta_source(request("latest", "delta-rs/simple_table")).has_value());
  // Versions start at 0, so five commits make 4 the latest. The lookup is in upper case although
  // the source was registered in lower case, so it must ignore case.
  EXPECT_EQ(session.find_source("LATEST")->snapshot_version, commits - 1);
  ASSERT_TRUE(session.register_delta_source(request("first", "delta-rs/simple_table", 0)).has_value());
  EXPECT_EQ(session.find_source("first")->snapshot_version, 0u);
}

TEST(SessionRegistry, FailuresLeaveSessionRegistryIdsAndCatalogAsTheyWere) {
  auto session = new_session();
  ASSERT_TRUE(session.register_delta_source(request("orders", "delta-rs/simple_table")).has_value());
  // Taken once and compared after each failure. The failures pile up in one session, so a trace
  // left by one of them would be seen at once.
  const auto before = state_of(session);

  struct Case {
    const char* what;
    DeltaSourceRequest request;
    std::string kind;
    std::string display;
  };
  // The cases fail at different depths: at the name, at the location, at loading the snapshot and
  // at building the store engine. The deeper ones matter most, because more work has been done by
  // then that must leave no trace.
  const Case cases[] = {
      {"duplicate in another case", request("Orders", "kernel/basic_partitioned"), "duplicate_source_name",
       "`Orders`"},
      {"invalid name", request("1orders", "kernel/basic_partitioned"), "invalid_source_name",
       "source names must start with an ASCII letter or underscore"},
      {"reserved name", request("Select", "kernel/basic_partitioned"), "invalid_source_name",
       "source names must not be SQL keywords"},
      {"missing path", request("missing", "no/such/table"), "invalid_source_uri",
       "table location could not be parsed or normalized"},
      {"empty location", DeltaSourceRequest{std::nullopt, "blank", "   ", {}}, "invalid_source_uri",
       "table location must not be empty"},
      {"version beyond the latest", request("future", "delta-rs/simple_table", 999), "delta_snapshot_load",
       "snapshot could not be loaded: "},
      {"not a Delta table", DeltaSourceRequest{std::nullopt, "plain", QV_SHARED_DIR, {}}, "delta_snapshot_load",
       "snapshot could not be loaded: "},
      {"other scheme", DeltaSourceRequest{std::nullopt, "gcs", "gs://bucket/table", {}}, "delta_source_engine",
       "object store engine could not be constructed"},
  };
  for (const auto& c : cases) {
    auto result = session.register_delta_source(c.request);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << result.error().display();
    EXPECT_NE(result.error().display().find(c.display), std::string::npos) << c.what << ": " << result.error().display();
    EXPECT_EQ(state_of(session), before) << c.what;
  }
  // The id a failure would have taken goes to the next success.
  auto next = session.register_delta_source(request("next", "kernel/basic_partitioned"));
  ASSERT_TRUE(next.has_value());
  // The first source took id 0 and the eight failures took none, so this one gets 1.
  EXPECT_EQ(next->table_id, 1u);
}

TEST(SessionRegistry, ResolvesHandlesByKindAndId) {
  auto session = new_session();
  auto lazy = session.register_delta_source(request("src", "delta-rs/simple_table"));
  ASSERT_TRUE(lazy.has_value());
  auto found = session.resolve(*lazy);
  ASSERT_TRUE(found.has_value());
  // Resolving gives a pointer to the session's own entry inside a variant; asking for the source
  // alternative throws if the handle had been resolved to another kind.
  EXPECT_EQ(std::get<const o::RegisteredSource*>(*found)->table.name, "src");

  // Resolution never goes by name: the same id as a derived table, and a name with a quote.
  auto derived = session.resolve(o::LazyTable{"src", lazy->table_id, o::TableKind::DerivedSql});
  ASSERT_FALSE(derived.has_value());
  auto missing = session.resolve(o::LazyTable{"a\"b", 7, o::TableKind::DeltaSource});
  ASSERT_FALSE(missing.has_value());
  const auto* planning = missing.error().get_if<r::CoreError::MssqlWorkflowPlanning>();
  ASSERT_NE(planning, nullptr);
  // The name a"b is escaped when it is put into the message, so the quote comes out with one
  // backslash before it.
  EXPECT_EQ(planning->message, "lazy table `a\\\"b` is not registered in this session");
  // The display text escapes the whole message once more: the backslash becomes two and the quote
  // gets its own, so three backslashes stand before the quote.
  EXPECT_NE(missing.error().display().find("a\\\\\\\"b"), std::string::npos) << missing.error().display();
}

}  // namespace
