// Derived tables in a session over real Delta sources: planning into pending tables, aliases,
// lineage walks and the source usage reports of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arrow/type.h>
#include <duckdb.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "orchestrator/session/source_report/source_report.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

using o::LazyTable;
using o::TableKind;
using r::CoreError;
using r::SqlTablePhase;

// The helpers use EXPECT because the fatal ASSERT macros work only in functions that return void.
o::QuorvelSession new_session() {
  auto session = o::QuorvelSession::create({});
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  return std::move(*session);
}

// On failure the caller gets a default handle and the test goes on, with the error already
// reported here.
LazyTable add_source(o::QuorvelSession& session, const std::string& name, const std::string& table) {
  auto lazy = session.register_delta_source({std::nullopt, name, t::delta_table(table), {}});
  EXPECT_TRUE(lazy.has_value()) << (lazy ? "" : lazy.error().display());
  return lazy.value_or(LazyTable{});
}

// The result is a pending table: it has an id and a planned schema, but SQL cannot name it until
// it is given an alias.
LazyTable derive(o::QuorvelSession& session, std::string_view sql) {
  auto lazy = session.table_from_sql(sql);
  EXPECT_TRUE(lazy.has_value()) << sql << ": " << (lazy ? "" : lazy.error().display());
  return lazy.value_or(LazyTable{});
}

// Folds the outcome into one string, so a single EXPECT_EQ checks that the call failed, with the
// right kind of error, in the right phase and with the right text. Comparing for inequality with
// "succeeded" shows only that the call failed.
std::string sql_error(const std::expected<LazyTable, CoreError>& result, SqlTablePhase phase) {
  if (result.has_value()) return "succeeded";
  const auto* e = result.error().get_if<CoreError::SqlTable>();
  if (e == nullptr) return "not an SQL table error: " + result.error().display();
  if (e->phase != phase) return "wrong phase: " + result.error().display();
  return e->message;
}

TEST(TableFromSql, TrimsTakesIdsOnlyOnSuccessAndRecordsThePlanning) {
  auto session = new_session();
  EXPECT_EQ(sql_error(session.table_from_sql("   "), SqlTablePhase::ValidateSql), "SQL text must not be empty");
  EXPECT_EQ(sql_error(session.table_from_sql("\n\t"), SqlTablePhase::ValidateSql), "SQL text must not be empty");
  EXPECT_NE(sql_error(session.table_from_sql("SELECT * FROM missing"), SqlTablePhase::PlanSql), "succeeded");
  // Three refused calls, two in validation and one in planning, have not used up an id.
  EXPECT_EQ(session.next_table_id(), 0u);
  EXPECT_TRUE(session.pending_tables().empty());

  const auto first = derive(session, "  SELECT 1  ");
  // The generated name is built from the id, so id 0 gives table_0.
  EXPECT_EQ(first, (LazyTable{"table_0", 0, TableKind::DerivedSql}));
  ASSERT_EQ(session.pending_tables().size(), 1u);
  const auto& pending = session.pending_tables().front();
  // The stored text is the trimmed one, without the two spaces on either side.
  EXPECT_EQ(pending.sql_text, "SELECT 1");
  ASSERT_EQ(pending.phase_timings.size(), 1u);
  EXPECT_EQ(pending.phase_timings[0].phase_name, "lazy_sql_planning");
  EXPECT_EQ(pending.phase_timings[0].status, r::PhaseStatus::completed());
  EXPECT_TRUE(pending.phase_timings[0].elapsed_micros.has_value());
  ASSERT_NE(pending.schema, nullptr);
  EXPECT_EQ(pending.schema->num_fields(), 1);

  // A pending table is in no catalog: SQL cannot name it.
  EXPECT_NE(sql_error(session.table_from_sql("SELECT * FROM table_0"), SqlTablePhase::PlanSql), "succeeded");
  // One success and one more failure since the start move the counter from 0 to 1.
  EXPECT_EQ(session.next_table_id(), 1u);
}

TEST(TableFromSql, IdsFollowTheSourcesAndAliasesBecomeCatalogNames) {
  auto session = new_session();
  add_source(session, "Orders", "delta-rs/simple_table");
  add_source(session, "events", "kernel/basic_partitioned");
  const auto pending = derive(session, "SELECT number AS id, letter FROM events");
  // Sources and derived tables draw from one counter: Orders has 0, events has 1, and this table
  // gets 2.
  EXPECT_EQ(pending, (LazyTable{"table_2", 2, TableKind::DerivedSql}));
  ASSERT_EQ(session.pending_tables().front().schema->num_fields(), 2);
  // The schema comes from planning alone, under the name given in the query; no rows have been
  // read for it.
  EXPECT_TRUE(session.pending_tables().front().schema->field(0)->type()->Equals(arrow::int64()));

  // Names: rules, then availability, then the pending check.
  const auto invalid = session.register_derived_alias(pending, "select");
  ASSERT_FALSE(invalid.has_value());
  // select is an SQL keyword, and the next name begins with a digit; both break the naming rules.
  EXPECT_NE(invalid.error().get_if<CoreError::InvalidSourceName>(), nullptr) << invalid.error().display();
  EXPECT_NE(session.register_derived_alias(pending, "1abc").error().get_if<CoreError::InvalidSourceName>(), nullptr);
  // The source was registered as Orders, so names are compared without regard to case. The message
  // quotes the spelling that was asked for.
  const auto duplicate = session.register_derived_alias(pending, "orders");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().display(), "duplicate Delta source name `orders`");
  // A refused name costs nothing: the table is still pending and can be given another one.
  EXPECT_EQ(session.pending_tables().size(), 1u);

  const auto aliased = session.register_derived_alias(pending, "DailyTotals");
  ASSERT_TRUE(aliased.has_value()) << aliased.error().display();
  // The alias keeps the id and the letter case it was given. Only the name in the handle changes,
  // from table_2 to DailyTotals.
  EXPECT_EQ(*aliased, (LazyTable{"DailyTotals", 2, TableKind::DerivedSql}));
  EXPECT_TRUE(session.pending_tables().empty());
  // The table has moved from one registry to the other together with its SQL text, so it is never
  // listed in both.
  ASSERT_EQ(session.derived_tables().size(), 1u);
  EXPECT_EQ(session.derived_tables()[0].sql_text, "SELECT number AS id, letter FROM events");
  // The older handle still finds the table by id.
  auto resolved = session.resolve(pending);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(std::holds_alternative<const o::DerivedTable*>(*resolved));

  // DuckDB binds the alias in any letter case, quoted or not (the quoted form too).
  for (const char* sql : {"SELECT * FROM dailytotals", "SELECT * FROM DAILYTOTALS", "SELECT * FROM \"DailyTotals\""}) {
    EXPECT_TRUE(session.table_from_sql(sql).has_value()) << sql;
  }

  const std::string not_pending = "lazy table is not a pending SQL-derived table owned by this session";
  // Both names tried here are free and valid, so the pending check alone decides. The first table
  // already has its alias, and the second handle is a source.
  EXPECT_EQ(sql_error(session.register_derived_alias(pending, "again"), SqlTablePhase::RegisterDerivedAlias),
            not_pending);
  EXPECT_EQ(sql_error(session.register_derived_alias(LazyTable{"events", 1, TableKind::DeltaSource}, "ev2"),
                      SqlTablePhase::RegisterDerivedAlias),
            not_pending);
}

TEST(TableFromSql, ACatalogRefusalLeavesTheTablePendingAtTheEnd) {
  auto session = new_session();
  const auto a = derive(session, "SELECT 1 AS x");
  const auto b = derive(session, "SELECT 2 AS x");
  {
    // A catalog object the registries do not know of.
    auto connection = session.context().connect();
    // The view is not a temporary one, so it stays in the database after this connection closes.
    ASSERT_FALSE(connection->Query("CREATE VIEW taken AS SELECT 1")->HasError());
  }
  // The name passes the session's own checks, and the engine then refuses it because its catalog
  // ignores letter case too.
  const auto refused = session.register_derived_alias(a, "Taken");
  EXPECT_NE(sql_error(refused, SqlTablePhase::RegisterDerivedAlias).find("already exists"), std::string::npos)
      << sql_error(refused, SqlTablePhase::RegisterDerivedAlias);
  ASSERT_EQ(session.pending_tables().size(), 2u);
  // The table with id 0 was first and is now last: the failed attempt took it out of the list and
  // put it back at the end. Code that finds a pending table by position must allow for this.
  EXPECT_EQ(session.pending_tables()[0].table, b);
  EXPECT_EQ(session.pending_tables()[1].table, a);
  EXPECT_TRUE(session.derived_tables().empty());
}

TEST(UndoRegistration, LeavesTheSessionAsItWasBeforeTheRegistration) {
  auto session = new_session();
  const auto source = add_source(session, "orders", "delta-rs/simple_table");
  const auto pending = derive(session, "SELECT 1 AS one");
  const auto aliased = session.register_derived_alias(pending, "ones");
  ASSERT_TRUE(aliased.has_value()) << aliased.error().display();
  // This query proves that the alias can be read, and it leaves a second pending table for the
  // count below.
  ASSERT_TRUE(derive(session, "SELECT * FROM ones").table_id > 0);

  session.undo_registration(*aliased);
  // the alias is gone from the session and the catalog; its table is pending again, as before
  EXPECT_TRUE(session.derived_tables().empty());
  // The two are the table that lost its alias and the one that reads from ones.
  ASSERT_EQ(session.pending_tables().size(), 2u);
  // Undoing puts the table back in its old place at the front, unlike a refusal by the catalog,
  // which leaves it at the end.
  EXPECT_EQ(session.pending_tables().front().table, pending);
  EXPECT_NE(sql_error(session.table_from_sql("SELECT * FROM ones"), SqlTablePhase::PlanSql), "succeeded");
  // The handle from before the first registration works again, and the table gets its old id
  // instead of a new one.
  const auto again = session.register_derived_alias(pending, "ones");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->table_id, pending.table_id);

  // A source has no pending form to return to, so undoing removes it altogether: from the list,
  // from the lookup by name and from the catalog.
  session.undo_registration(source);
  EXPECT_TRUE(session.sources().empty());
  EXPECT_EQ(session.find_source("orders"), nullptr);
  EXPECT_NE(sql_error(session.table_from_sql("SELECT * FROM orders"), SqlTablePhase::PlanSql), "succeeded");
  // Registering the same name again shows that nothing left over still holds it.
  EXPECT_EQ(add_source(session, "orders", "delta-rs/simple_table").name, "orders");
}

// The stop is seen only once the registration has ended (the watch is slow to answer): the call
// fails, and what the registration did is undone.
TEST(UndoRegistration, ARegistrationStoppedAfterItEndedRegistersNothing) {
  auto session = new_session();
  const auto pending = derive(session, "SELECT 1 AS one");
  // The callback takes 300 milliseconds to answer, far longer than registering such a small query
  // should need, and then asks for a stop.
  o::CallWatch late_stop{std::chrono::milliseconds(0), [] {
                           std::this_thread::sleep_for(std::chrono::milliseconds(300));
                           return true;
                         }};
  // This is the free function that takes a runtime and a watch, not the session's own method,
  // which the other tests call and which has no way to be stopped.
  const auto stopped = o::register_derived_alias(session.runtime(), session, pending, "ones", late_stop);
  EXPECT_EQ(sql_error(stopped, SqlTablePhase::RegisterDerivedAlias), "alias registration was cancelled");
  EXPECT_TRUE(session.derived_tables().empty());
  // The table is pending again, so the caller can retry with the same handle.
  EXPECT_EQ(session.pending_tables().size(), 1u);
  EXPECT_NE(sql_error(session.table_from_sql("SELECT * FROM ones"), SqlTablePhase::PlanSql), "succeeded");

  // The same slow watch is used for a source, whose registration must be undone in the same way.
  const auto source = o::register_delta_source(session.runtime(), session,
                                               {std::nullopt, "orders", t::delta_table("delta-rs/simple_table"), {}},
                                               late_stop);
  ASSERT_FALSE(source.has_value());
  EXPECT_TRUE(session.sources().empty());
  EXPECT_EQ(add_source(session, "orders", "delta-rs/simple_table").name, "orders");
}

TEST(SessionLineage, DirectAndNestedDependencies) {
  auto session = new_session();
  const auto orders = add_source(session, "orders", "delta-rs/simple_table");          // 0
  const auto events = add_source(session, "events", "kernel/basic_partitioned");       // 1
  auto daily = session.register_derived_alias(derive(session, "SELECT number AS id FROM events"), "daily");  // 2
  ASSERT_TRUE(daily.has_value());

  const auto joined = derive(session, "SELECT * FROM daily JOIN events ON daily.id = events.number");  // 3
  const auto& lineage = session.pending_tables().back().lineage;
  using E = o::derived::LineageEntry;
  // The list holds what the query names directly, each with its kind and id. It does not follow
  // the order of the SQL text, where daily comes before events.
  EXPECT_EQ(lineage.dependencies, (std::vector<E>{{TableKind::DeltaSource, 1, "events"}, {TableKind::DerivedSql, 2, "daily"}}));
  // The resolved lineage keeps derived tables only, so events drops out.
  EXPECT_EQ(session.resolve_table_lineage(joined).value(), (std::vector<E>{{TableKind::DerivedSql, 2, "daily"}}));
  // events is reached twice, directly and through daily, and counts once because the result is a
  // set.
  EXPECT_EQ(session.used_sources(joined).value(), (o::derived::UsedSources{std::set<std::uint64_t>{1}}));

  // An empty set is a definite answer: the query reads no source. It differs from a default
  // UsedSources, which means that the sources are not known.
  EXPECT_EQ(session.used_sources(derive(session, "SELECT 1")).value(), (o::derived::UsedSources{std::set<std::uint64_t>{}}));
  // A source handle counts as a use of that source itself.
  EXPECT_EQ(session.used_sources(orders).value(), (o::derived::UsedSources{std::set<std::uint64_t>{0}}));

  // Read through a table function: planned, but which sources it reads is unknown, also one level up.
  auto opaque = session.register_derived_alias(derive(session, "SELECT * FROM query_table('orders')"), "opaque");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(session.used_sources(*opaque).value(), o::derived::UsedSources());
  // events is a known read here, but one unknown part makes the whole answer unknown instead of
  // giving a partial set.
  const auto above = derive(session, "SELECT * FROM opaque JOIN events ON true");
  EXPECT_EQ(session.used_sources(above).value(), o::derived::UsedSources());

  // A system view named without qualification, taken later by a source of that name: DuckDB binds
  // the stored query to the source from then on, so its usage is no longer known.
  const auto system_view = derive(session, "SELECT count(*) AS n FROM duckdb_tables");
  // The name belongs to no table of the session, so it is kept as unresolved. That record lets a
  // later call notice that a source has taken the name.
  EXPECT_EQ(session.pending_tables().back().lineage.unresolved_references, (std::vector<std::string>{"duckdb_tables"}));
  EXPECT_EQ(session.used_sources(system_view).value(), (o::derived::UsedSources{std::set<std::uint64_t>{}}));
  add_source(session, "duckdb_tables", "delta-rs/simple_table");
  auto rebound = session.context().connect()->Query("SELECT * FROM duckdb_tables LIMIT 0");
  ASSERT_FALSE(rebound->HasError()) << rebound->GetError();
  EXPECT_EQ(rebound->ColumnCount(), 1u);  // the source's one column: the name now binds to the source
  // The same handle gave an empty set a moment ago. The answer is worked out on each call against
  // the current sources, so it must not be kept across a registration.
  EXPECT_EQ(session.used_sources(system_view).value(), o::derived::UsedSources());

  const auto gone = session.resolve_table_lineage(LazyTable{"nothing", 77, TableKind::DerivedSql});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().get_if<CoreError::MssqlWorkflowPlanning>()->message,
            "lazy table `nothing` is not registered in this session");
  // Lineage can be resolved only for derived tables; a source handle gives an error, although
  // used_sources accepts one.
  EXPECT_FALSE(session.resolve_table_lineage(events).has_value());
}

TEST(SessionSourceReports, ARunOverTwoOfThreeSourcesWithRecordedScanStatistics) {
  auto session = new_session();
  const auto orders = add_source(session, "orders", "delta-rs/simple_table");
  add_source(session, "events", "kernel/basic_partitioned");
  add_source(session, "customers", "delta-rs/simple_table");
  // The sources have ids 0, 1 and 2 in order of registration. This query reads the first two, so
  // customers stays unread by the outputs of the first report.
  const auto joined = derive(session, "SELECT o.id, e.letter FROM orders o JOIN events e ON o.id = e.number");
  // The table function hides its source from the lineage. This table is kept out of the first
  // report and used in the second.
  const auto opaque = derive(session, "SELECT * FROM query_table('customers')");

  namespace sr = o::source_report;
  const std::vector<sr::PlannedOutputView> outputs{{"joined_out", joined}, {"orders_out", orders}};
  // What the scans of an executed run recorded (collection order; a later record wins).
  r::ProviderReadStats orders_stats;
  orders_stats.source_name = "orders";
  orders_stats.files_planned = 5;
  // This flag decides how the file count is reported: true makes it exact, and false, as for
  // events, makes it an estimate.
  orders_stats.scan_metadata_exhausted = true;
  orders_stats.rows_produced = 5;
  r::ProviderReadStats events_stats;
  events_stats.source_name = "events";
  events_stats.files_planned = 3;
  events_stats.scan_metadata_exhausted = false;
  auto earlier_orders = orders_stats;
  // The two records for orders differ only in this number, so the report shows which of them was
  // used.
  earlier_orders.rows_produced = 1;
  const std::vector<r::ProviderReadStats> collected{earlier_orders, events_stats, orders_stats};

  // There is one entry per registered source, in registration order, so index 2 is customers even
  // though no output reads it.
  auto entries = sr::collect_source_reports(session, outputs, collected);
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  ASSERT_EQ(entries->size(), 3u);
  const auto json = [&](std::size_t i) { return r::source_report_to_json((*entries)[i]); };
  EXPECT_EQ(json(0)["usage_status"], "used");
  // orders is read by the first output through the join and by the second directly, so both names
  // are listed, in output order.
  EXPECT_EQ(json(0)["used_by_output_names"], (nlohmann::json{"joined_out", "orders_out"}));
  EXPECT_EQ(json(0)["file_count"], (nlohmann::json{{"kind", "exact"}, {"reason", nullptr}, {"value", 5}}));
  // The value is 5 and not 1, so the last record for a source replaces the earlier one and the two
  // are not added up.
  EXPECT_EQ((*entries)[0].provider_read_stats->rows_produced, 5u);
  EXPECT_EQ((*entries)[0].phase_timings.size(), 3u);
  EXPECT_EQ(json(1)["used_by_output_names"], (nlohmann::json{"joined_out"}));
  EXPECT_EQ(json(1)["file_count"], (nlohmann::json{{"kind", "estimated"}, {"reason", nullptr}, {"value", 3}}));
  // This can be said for certain because the sources of both outputs are fully known. The opaque
  // table exists in the session but is not an output, so it does not matter.
  EXPECT_EQ(json(2)["usage_status"], "not_used");
  EXPECT_EQ(json(2)["provider_stats_reason"], "capability_unavailable");

  // An output whose lineage is incomplete makes every unread source unknown, never not_used.
  const std::vector<sr::PlannedOutputView> with_opaque{{"joined_out", joined}, {"opaque_out", opaque}};
  auto dry = sr::collect_source_reports_dry_run(session, with_opaque);
  ASSERT_TRUE(dry.has_value()) << dry.error().display();
  // orders is still reported as used: one output with unknown reads does not weaken what another
  // output is known to read.
  EXPECT_EQ((*dry)[0].usage_status, r::SourceUsageStatus::Used);
  EXPECT_EQ((*dry)[2].usage_status, r::SourceUsageStatus::Unknown);
  // A dry run has no scans to report on, so the reason differs from the capability_unavailable
  // that the executed run gave for the same source.
  EXPECT_EQ(r::source_report_to_json((*dry)[2])["provider_stats_reason"], "not_executed");

  // No table has id 99, and a single unknown output makes the whole collection fail instead of
  // being left out of the report.
  const std::vector<sr::PlannedOutputView> unknown_table{{"x", LazyTable{"ghost", 99, TableKind::DerivedSql}}};
  EXPECT_FALSE(sr::collect_source_reports_dry_run(session, unknown_table).has_value());
}

}  // namespace
