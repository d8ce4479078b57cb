// The write_all cache plan over real derived tables, and the cached output streams that read the
// selected aliases: shared tables computed once.
#include <gtest/gtest.h>

#include "orchestrator/sql_server_workflows/write_all/cache_alias.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_plan.hpp"
#include "orchestrator/sql_server_workflows/write_all/cached_stream.hpp"
#include "orchestrator/workflow_fixtures.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

using r::CacheSkipReason;
using r::NoCacheReason;

// One name fills both name fields of the request, so a test tells its outputs apart by it alone,
// and the setup error in the last test quotes it back.
o::OutputRequest output(const o::LazyTable& table, const std::string& name) {
  return {table, name, "dbo", name, std::nullopt, r::LoadMode::CreateAndLoad, r::RunMode::Execute};
}

// The derived tables form two chains: orders feeds orders_clean, which both orders_daily and
// returns read, and customers feeds customers_clean. With scratch that makes five registered
// derived tables, a count that the tests below rely on.
struct Example {
  o::QuorvelSession session = t::new_session();
  o::LazyTable orders_clean, orders_daily, customers_clean, returns;
  // scratch has no handle in this struct, so its id is kept for the expected skip entry.
  std::uint64_t scratch_id = 0;

  // The order matters: each query is planned when it is registered, so a name must exist before
  // the SQL that reads it.
  Example() {
    t::add_source(session, "orders", "delta-rs/delta-0.8.0-partitioned");
    t::add_source(session, "customers", "delta-rs/delta-2.2.0-partitioned-types");
    orders_clean = t::alias(session, "SELECT value, year FROM orders WHERE value <> '3'", "orders_clean");
    orders_daily = t::alias(session, "SELECT year, count(*) AS n FROM orders_clean GROUP BY year", "orders_daily");
    customers_clean = t::alias(session, "SELECT c1, c2 FROM customers", "customers_clean");
    // A registered table whose SQL text is only white space.
    scratch_id = session.take_table_id();
    // The entry goes straight into the registry because planning refuses blank SQL. Its id comes
    // from the session's own counter, so it cannot collide with that of returns, which is
    // registered next.
    session.derived_tables().push_back(
        o::DerivedTable{{"scratch", scratch_id, o::TableKind::DerivedSql}, " \t\n", {}, {}, nullptr, nullptr});
    returns = t::alias(session, "SELECT value FROM orders_clean WHERE year = '2021'", "returns");
  }
};

}  // namespace

TEST(CachePlan, TheWorkedExample) {
  Example e;
  // Directly or through another table, orders_clean is read by outputs 0, 1 and 3, orders_daily by
  // 0 and 1, customers_clean by 2 and 4, and returns by 3 alone.
  const std::vector<o::OutputRequest> outputs{output(e.orders_daily, "o0"), output(e.orders_daily, "o1"),
                                              output(e.customers_clean, "o2"), output(e.returns, "o3"),
                                              output(e.customers_clean, "o4")};
  const auto plan = o::plan_write_all_cache(e.session, outputs);
  ASSERT_NE(plan.selected(), nullptr);
  // The numbers are positions in the outputs vector and need not be adjacent, as 2 and 4 show.
  EXPECT_EQ(*plan.selected(), (std::vector<o::SharedAliasCandidate>{{"orders_daily", {0, 1}, e.orders_daily.table_id},
                                                                   {"customers_clean", {2, 4}, e.customers_clean.table_id}}));
  // The comparison includes order. orders_clean was registered first yet comes last, after the
  // tables that were ruled out on their own account. Three outputs share it, but the cached
  // orders_daily already serves two of them.
  EXPECT_EQ(plan.skipped, (std::vector<r::SkippedCacheCandidate>{
                              {"scratch", e.scratch_id, CacheSkipReason::missing_sql_text()},
                              {"returns", e.returns.table_id, CacheSkipReason::not_shared(1)},
                              {"orders_clean", e.orders_clean.table_id,
                               CacheSkipReason::covered_by_deeper_shared_alias(e.orders_daily.table_id)}}));
  const auto report = plan.report(r::CacheAliasStatus::MaterializedAndRestored);
  EXPECT_EQ(report.kind, r::CachePlanReport::Kind::CacheAliases);
  EXPECT_EQ(report.aliases[0].output_indexes, (std::vector<std::uint64_t>{0, 1}));
}

TEST(CachePlan, NoCacheReasonsCoveredTablesAndPendingOutputs) {
  Example e;
  // With a single output the plan stops before it looks at any table, so not even scratch is
  // listed as skipped.
  auto one = o::plan_write_all_cache(e.session, {output(e.orders_daily, "a")});
  EXPECT_EQ(std::get<NoCacheReason>(one.decision), NoCacheReason::FewerThanTwoOutputs);
  EXPECT_TRUE(one.skipped.empty());

  // Two outputs share the source with id 0, but a source is not a derived table and so cannot be
  // selected.
  auto sources = o::plan_write_all_cache(e.session, {output({"orders", 0, o::TableKind::DeltaSource}, "a"),
                                                     output({"orders", 0, o::TableKind::DeltaSource}, "b")});
  EXPECT_EQ(std::get<NoCacheReason>(sources.decision), NoCacheReason::NoSharedRegisteredDerivedAlias);
  EXPECT_EQ(sources.skipped.size(), 5u);

  // orders_clean is read by o0 and o1 (through orders_daily) and by o2, o3 (through returns), so both
  // readers are candidates too; orders_daily and returns both read orders_clean: the first covers it.
  auto two = o::plan_write_all_cache(e.session, {output(e.orders_daily, "o0"), output(e.orders_daily, "o1"),
                                                 output(e.returns, "o2"), output(e.returns, "o3")});
  ASSERT_NE(two.selected(), nullptr);
  // These are orders_daily for outputs 0 and 1, and returns for outputs 2 and 3.
  EXPECT_EQ(two.selected()->size(), 2u);
  EXPECT_EQ(two.skipped.back(), (r::SkippedCacheCandidate{"orders_clean", e.orders_clean.table_id,
                                                          CacheSkipReason::covered_by_deeper_shared_alias(
                                                              e.orders_daily.table_id)}));
  // A pending output table counts for the tables in its lineage.
  auto waiting = t::pending(e.session, "SELECT * FROM customers_clean");
  // The pending table has no alias to select. Its read of customers_clean adds to the direct read
  // by p1, which makes the two readers that sharing needs.
  auto pend = o::plan_write_all_cache(e.session, {output(waiting, "p0"), output(e.customers_clean, "p1")});
  ASSERT_NE(pend.selected(), nullptr);
  EXPECT_EQ((*pend.selected())[0].alias, "customers_clean");
}

TEST(CachedStreams, ThreeOutputsOfOneSharedTableReadItsSourcesOnce) {
  Example e;
  auto over_daily = t::pending(e.session, "SELECT year, n * 10 AS n10 FROM orders_daily ORDER BY year");
  const std::vector<o::OutputRequest> outputs{output(e.orders_daily, "direct"), output(over_daily, "through"),
                                              output(e.orders_daily, "again")};
  const auto plan = o::plan_write_all_cache(e.session, outputs);
  ASSERT_NE(plan.selected(), nullptr);
  // All three outputs also reach orders_clean, but only through orders_daily, so the deeper table
  // is the single choice.
  ASSERT_EQ(plan.selected()->size(), 1u);

  // Runs every output to its end and returns the rows per output, in the order of outputs. An
  // empty selection makes each output compute its tables from the sources.
  auto drain_all = [&](const std::vector<o::SharedAliasCandidate>& selected, o::SourceUsageLogHandle usage) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& request : outputs) {
      auto factory = o::output_stream_factory(e.session, request, selected, usage);
      EXPECT_TRUE(factory.has_value());
      auto drained = t::drain(std::move(*factory));
      EXPECT_TRUE(drained.has_value() && !drained->error);
      auto out = t::batch_rows(*drained);
      // SQL promises no row order for the outputs without ORDER BY, so the rows are sorted before
      // the two runs are compared.
      std::ranges::sort(out);
      rows.push_back(std::move(out));
    }
    return rows;
  };

  auto separate_usage = std::make_shared<o::SourceUsageLog>();
  const auto separate = drain_all({}, separate_usage);
  EXPECT_EQ(separate_usage->copy().size(), 3u);  // each output scanned the orders source

  auto catalog = o::engine_alias_catalog(e.session);
  // A fresh log keeps the three scans of the separate run out of the cached count.
  auto usage = std::make_shared<o::SourceUsageLog>();
  // The install gets the same log as the streams, so the scan that fills the cache is counted
  // along with any scan an output might still make.
  auto installed = o::install_selected_aliases(e.session, *catalog, nullptr, *plan.selected(), usage);
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  const auto cached = drain_all(*plan.selected(), usage);
  // Restoring comes after the drain because the cached streams read the installed aliases.
  ASSERT_TRUE(o::restore_cache_aliases(*catalog, nullptr, std::move(*installed)).has_value());
  EXPECT_EQ(usage->copy().size(), 1u);  // the one materialisation
  EXPECT_EQ(cached, separate);
  // Two empty results would also compare equal, so this proves that the output reading through the
  // alias delivered rows.
  EXPECT_FALSE(cached[1].empty());
}

TEST(CachedStreams, AReplannedSchemaThatDiffersFailsTheSetup) {
  Example e;
  auto reader = t::pending(e.session, "SELECT year FROM orders_daily");
  // The registry's schema no longer matches what the query yields now (a field made non-nullable).
  auto& recorded = e.session.pending_tables().back().schema;
  // recorded is a reference into the session's registry, so this assignment changes what the
  // session holds. The name and type stay the same, leaving nullability as the only difference.
  recorded = arrow::schema({arrow::field("year", recorded->field(0)->type(), /*nullable=*/false)});
  const std::vector<o::SharedAliasCandidate> selected{{"orders_daily", {0, 1}, e.orders_daily.table_id}};
  // Creating the factory succeeds, because the schemas are compared only when the stream is set up
  // during the drain.
  auto factory = o::output_stream_factory(e.session, output(reader, "out\"1"), selected, nullptr);
  ASSERT_TRUE(factory.has_value());
  auto drained = t::drain(std::move(*factory));
  ASSERT_FALSE(drained.has_value());
  const auto* planning = drained.error().get_if<r::CoreError::MssqlWorkflowPlanning>();
  ASSERT_NE(planning, nullptr);
  // The quote inside the output name appears in the message with a backslash before it.
  EXPECT_EQ(planning->message, "cached output stream setup failed for `out\\\"1`: replanned output schema does not "
                               "match the original output schema");

  // An alias the session does not know is refused earlier, when the factory is requested, without
  // any drain.
  auto missing = o::output_stream_factory(e.session, output(reader, "x"),
                                          {{"ghost", {0, 1}, 4242}}, nullptr);
  EXPECT_EQ(missing.error().get_if<r::CoreError::MssqlWorkflowPlanning>()->message,
            "cached alias `ghost` is not registered in this session");
}
