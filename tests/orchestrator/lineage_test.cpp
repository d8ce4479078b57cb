#include "orchestrator/session/registry/derived/lineage.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <duckdb.hpp>
#include <gtest/gtest.h>

#include "orchestrator/locked_engine.hpp"
#include "orchestrator/session/registry/derived/planning.hpp"

namespace quorvel::orchestrator::derived {

// GoogleTest finds this function by argument-dependent lookup, so it stays outside the unnamed
// namespace below. It makes a failed comparison of dependency lists show kind, id and name.
void PrintTo(const LineageEntry& e, std::ostream* os) {
  *os << "{" << to_string(e.kind) << ", " << e.table_id << ", " << e.name << "}";
}

namespace {

using Deps = std::vector<LineageEntry>;
using Texts = std::vector<std::string>;

// Short forms that keep the case rows readable: `{D, 2, "DailyTotals"}` is the derived table with
// id 2.
constexpr auto S = TableKind::DeltaSource;
constexpr auto D = TableKind::DerivedSql;

// The mixed case is deliberate test data. SQL that says `dailytotals` or `DAILYTOTALS` must give
// one entry with the registered spelling, `DailyTotals`. The ids do not overlap with those of the
// sources below.
const RegisteredName kDerived[] = {{"DailyTotals", 2}, {"daily", 3}};
const RegisteredName kSources[] = {{"orders", 0}, {"events", 1}, {"customers", 4}};

// One row of the case table. The two flags default to true, so a row spells them out only when
// extraction or planning is expected to fail.
struct LineageCase {
  const char* sql;
  // Expected without duplicates, sources before derived tables and by id within each kind, not in
  // order of appearance. `daily JOIN events` therefore expects source 1 first and derived 3
  // second.
  Deps dependencies;
  // Unquoted names are expected in lower case and quoted ones as written: `Recent` gives `recent`,
  // while `"Recent"` keeps its capital. A CTE that hides a registered table is listed here, and
  // that table is a dependency only if it is also read outside the CTE's scope.
  Texts cte_names;
  // Names that match neither a CTE nor a registered table, with the same case rule, so
  // `Main.NoWhere` becomes `main.nowhere`. Such a name does not make the lineage incomplete.
  Texts unresolved;
  // False when the reads cannot be fully named. The lists are then expected empty, even for tables
  // that were recognised: `FROM orders, query_table('events')` does not report `orders`. This is
  // independent of the next flag: `query_table('orders')` plans but is incomplete, and `nowhere`
  // is complete but does not plan.
  bool complete = true;
  bool plans = true;  // DuckDB plans it over stand-ins of the registered tables
};

// Every shape of DuckDB SQL the walker must see through, with what it reads.
const LineageCase kCases[] = {
    {"SELECT 1", {}, {}, {}},
    {"SELECT * FROM dailytotals a JOIN DAILYTOTALS b ON a.day = b.day", {{D, 2, "DailyTotals"}}, {}, {}},
    {"WITH recent AS (SELECT * FROM orders) SELECT * FROM recent", {{S, 0, "orders"}}, {"recent"}, {}},
    {"SELECT * FROM daily JOIN events USING (day)", {{S, 1, "events"}, {D, 3, "daily"}}, {}, {}},
    {"FROM orders SELECT id", {{S, 0, "orders"}}, {}, {}},
    // Quoted names bind case-insensitively in DuckDB; lineage follows the binding.
    {"SELECT * FROM \"ORDERS\"", {{S, 0, "orders"}}, {}, {}},
    // Qualified with the default schema or catalog: the registered table itself.
    {"SELECT * FROM main.orders", {{S, 0, "orders"}}, {}, {}},
    {"SELECT * FROM memory.main.Orders", {{S, 0, "orders"}}, {}, {}},
    {"SELECT * FROM memory.orders", {{S, 0, "orders"}}, {}, {}},
    // Qualified elsewhere but named like a registered table: not known for sure.
    {"SELECT * FROM temp.main.orders", {}, {}, {}, false, false},
    {"SELECT * FROM nowhere", {}, {}, {"nowhere"}, true, false},
    {"SELECT * FROM \"NoWhere\"", {}, {}, {"NoWhere"}, true, false},
    {"SELECT * FROM Main.NoWhere", {}, {}, {"main.nowhere"}, true, false},
    {"SELECT count(*) FROM information_schema.tables", {}, {}, {"information_schema.tables"}},
    // Set operations.
    {"SELECT id FROM orders UNION ALL SELECT id FROM events EXCEPT SELECT id FROM customers",
     {{S, 0, "orders"}, {S, 1, "events"}, {S, 4, "customers"}}, {}, {}},
    // Subqueries in WHERE, the SELECT list, HAVING, QUALIFY, ORDER BY, join conditions and VALUES.
    {"SELECT * FROM orders WHERE id IN (SELECT id FROM customers)", {{S, 0, "orders"}, {S, 4, "customers"}}, {}, {}},
    {"SELECT * FROM orders o WHERE EXISTS (SELECT 1 FROM events e WHERE e.id = o.id)",
     {{S, 0, "orders"}, {S, 1, "events"}}, {}, {}},
    {"SELECT * FROM orders WHERE id = ANY (SELECT id FROM events)", {{S, 0, "orders"}, {S, 1, "events"}}, {}, {}},
    {"SELECT (SELECT max(id) FROM events) AS m", {{S, 1, "events"}}, {}, {}},
    {"SELECT id FROM orders GROUP BY id HAVING count(*) > (SELECT count(*) FROM customers)",
     {{S, 0, "orders"}, {S, 4, "customers"}}, {}, {}},
    {"SELECT id, row_number() OVER () AS rn FROM orders QUALIFY rn <= (SELECT count(*) FROM events)",
     {{S, 0, "orders"}, {S, 1, "events"}}, {}, {}},
    {"SELECT id FROM orders ORDER BY (SELECT max(id) FROM customers)", {{S, 0, "orders"}, {S, 4, "customers"}}, {}, {}},
    {"SELECT * FROM orders o JOIN events e ON o.id = e.id AND e.id IN (SELECT id FROM dailytotals)",
     {{S, 0, "orders"}, {S, 1, "events"}, {D, 2, "DailyTotals"}}, {}, {}},
    {"SELECT * FROM (VALUES (1), ((SELECT max(id) FROM events))) v(x)", {{S, 1, "events"}}, {}, {}},
    {"SELECT sum(id) FILTER (WHERE id IN (SELECT id FROM events)) FROM orders", {{S, 0, "orders"}, {S, 1, "events"}},
     {}, {}},
    {"SELECT CASE WHEN EXISTS (SELECT 1 FROM customers) THEN 1 END AS c", {{S, 4, "customers"}}, {}, {}},
    {"SELECT sum(id) OVER (PARTITION BY id IN (SELECT id FROM customers)) FROM orders",
     {{S, 0, "orders"}, {S, 4, "customers"}}, {}, {}},
    {"SELECT * FROM orders WHERE id > (SELECT avg(id) FROM (SELECT id FROM events UNION SELECT id FROM daily))",
     {{S, 0, "orders"}, {S, 1, "events"}, {D, 3, "daily"}}, {}, {}},
    {"SELECT * FROM unnest((SELECT list(id) FROM events)) u(x)", {{S, 1, "events"}}, {}, {}},
    // Quoting is recovered from the text wherever the statement starts.
    {"/* \"x\" */ SELECT * FROM \"NoWhere\", NoWhere2", {}, {}, {"NoWhere", "nowhere2"}, true, false},
    // Joins of every kind, lateral included.
    {"SELECT * FROM orders o, LATERAL (SELECT * FROM events e WHERE e.id = o.id) l",
     {{S, 0, "orders"}, {S, 1, "events"}}, {}, {}},
    {"SELECT * FROM orders POSITIONAL JOIN events", {{S, 0, "orders"}, {S, 1, "events"}}, {}, {}},
    {"SELECT * FROM orders o ASOF JOIN events e ON o.id >= e.id", {{S, 0, "orders"}, {S, 1, "events"}}, {}, {}},
    {"SELECT * FROM orders NATURAL LEFT JOIN customers CROSS JOIN daily",
     {{S, 0, "orders"}, {S, 4, "customers"}, {D, 3, "daily"}}, {}, {}},
    // CTEs: scoping, order, self-names, recursion, case.
    {"WITH orders AS (SELECT 1 AS id) SELECT * FROM orders", {}, {"orders"}, {}},
    {"SELECT * FROM (WITH orders AS (SELECT 1 AS id) SELECT * FROM orders) x JOIN orders USING (id)",
     {{S, 0, "orders"}}, {"orders"}, {}},
    {"WITH events AS (SELECT * FROM events) SELECT * FROM events", {{S, 1, "events"}}, {"events"}, {}},
    {"WITH a AS (SELECT * FROM orders), b AS (SELECT * FROM a) SELECT * FROM b", {{S, 0, "orders"}}, {"a", "b"}, {}},
    {"WITH orders AS (SELECT * FROM events) SELECT * FROM (SELECT * FROM orders)", {{S, 1, "events"}}, {"orders"}, {}},
    {"WITH Recent AS (SELECT * FROM orders) SELECT * FROM RECENT", {{S, 0, "orders"}}, {"recent"}, {}},
    {"WITH \"Recent\" AS (SELECT * FROM orders) SELECT * FROM recent", {{S, 0, "orders"}}, {"Recent"}, {}},
    {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
     "SELECT * FROM r JOIN orders ON orders.id = r.n",
     {{S, 0, "orders"}}, {"r"}, {}},
    {"WITH c AS MATERIALIZED (SELECT * FROM customers) SELECT * FROM c, c AS d", {{S, 4, "customers"}}, {"c"}, {}},
    {"SELECT * FROM orders o WHERE EXISTS (WITH e AS (SELECT * FROM events) SELECT 1 FROM e WHERE e.id = o.id)",
     {{S, 0, "orders"}, {S, 1, "events"}}, {"e"}, {}},
    // PIVOT and UNPIVOT.
    {"SELECT * FROM orders PIVOT (sum(amount) FOR name IN ('a', 'b'))", {{S, 0, "orders"}}, {}, {}},
    {"SELECT * FROM customers UNPIVOT (val FOR col IN (a, b))", {{S, 4, "customers"}}, {}, {}},
    {"PIVOT orders ON name IN ('a', 'b') USING sum(amount)", {{S, 0, "orders"}}, {}, {}},
    {"UNPIVOT customers ON a, b INTO NAME col VALUE val", {{S, 4, "customers"}}, {}, {}},
    // Table functions: self-contained ones read nothing; any other may read what lineage cannot name.
    {"SELECT * FROM range(3) r JOIN orders ON orders.id = r.range", {{S, 0, "orders"}}, {}, {}},
    {"SELECT * FROM unnest([1, 2]) u(x)", {}, {}, {}},
    {"SELECT * FROM query_table('orders')", {}, {}, {}, false},
    {"SELECT * FROM query('SELECT * FROM orders')", {}, {}, {}, false},
    {"SELECT * FROM orders, query_table('events')", {}, {}, {}, false},
    // Describing and summarising a table reads it.
    {"DESCRIBE orders", {{S, 0, "orders"}}, {}, {}},
    {"SUMMARIZE events", {{S, 1, "events"}}, {}, {}},
    // Failures make the lineage incomplete.
    {"SELEC 1", {}, {}, {}, false, false},
    {"SELECT 1; SELECT 2", {}, {}, {}, false, false},
    {"WITH d AS (DELETE FROM orders RETURNING *) SELECT * FROM d", {}, {}, {}, false, false},
};

TEST(ExtractSqlLineage, EveryQueryShape) {
  auto db = test::open_locked_down_database();
  duckdb::Connection con(*db);
  // One view for each name in `kDerived` and `kSources`. DuckDB matches identifiers without regard
  // to case, so `dailytotals` also stands in for `DailyTotals`. A table added to those arrays
  // needs a view here before cases can plan over it.
  for (const char* name : {"orders", "events", "customers", "dailytotals", "daily"}) {
    // Each view has the same single row, whose columns together cover what the cases refer to. A
    // new case that uses another column would fail to plan until it is added here.
    test::run_setup(con, std::string("CREATE VIEW ") + name +
                             " AS SELECT 1 AS id, 'a' AS name, 1.5 AS amount, 1 AS day, 1 AS a, 2 AS b");
  }
  // Extraction receives these names and the SQL text but no connection, so the views above affect
  // planning alone.
  const LineageNames names{kDerived, kSources};
  for (const auto& c : kCases) {
    // The checks below do not stop the loop, so the trace is what tells which SQL a failure
    // belongs to.
    SCOPED_TRACE(c.sql);
    // The SQL is real DuckDB SQL: it plans over the stand-ins (or fails as the case says).
    EXPECT_EQ(plan_derived_sql(con, c.sql).has_value(), c.plans);
    // Called for rows that do not plan as well: a query over an unknown table must still have its
    // names extracted.
    const auto lineage = extract_sql_lineage(names, c.sql);
    EXPECT_EQ(lineage.complete(), c.complete) << lineage.extraction_error.value_or("");
    // An ordered comparison, so a change in the sort order of dependencies fails here even when
    // the set of tables is right.
    EXPECT_EQ(lineage.dependencies, c.dependencies);
    EXPECT_EQ(lineage.cte_names, c.cte_names);
    EXPECT_EQ(lineage.unresolved_references, c.unresolved);
  }
}

// Pins the wording of three ways extraction fails: several statements, a syntax error, and a table
// function whose reads are hidden.
TEST(ExtractSqlLineage, FailureTexts) {
  const LineageNames names{kDerived, kSources};
  const auto two = extract_sql_lineage(names, "SELECT 1; SELECT 2");
  EXPECT_EQ(two.extraction_error,
            "SQL table error during SQL validation: expected exactly one SQL statement for lineage extraction");
  const auto parse = extract_sql_lineage(names, "SELEC 1");
  ASSERT_TRUE(parse.extraction_error.has_value());
  // Compares the start of the text only, because the rest of the message comes from DuckDB's
  // parser.
  EXPECT_TRUE(parse.extraction_error->starts_with("SQL table error during SQL validation: Parser Error: syntax error"))
      << *parse.extraction_error;
  // DuckDB would plan this query, but the table it reads is named in a string argument. The error
  // names the function so the reader can tell which part of the SQL caused it.
  const auto function = extract_sql_lineage(names, "SELECT * FROM query_table('orders')");
  EXPECT_EQ(function.extraction_error,
            "SQL table error during SQL validation: table function `query_table` may read tables that lineage "
            "cannot name");
}

// Registries for the walks: derived 2 (over source 0 and derived 3), 3 (over source 1), 5 (failed
// extraction), 6 (over 5); pending 7 (over 2 and source 0), 8 (over 6).
struct WalkFixture {
  // The four fields are, in order, dependencies, CTE names, unresolved names and the extraction
  // error. `nullopt` in the last one means the extraction succeeded.
  SqlLineage over_orders_and_daily{{{S, 0, "orders"}, {D, 3, "daily"}}, {}, {}, std::nullopt};
  SqlLineage over_events{{{S, 1, "events"}}, {}, {}, std::nullopt};
  // Empty dependencies together with an error. The walks must not read this as a table that uses
  // no sources.
  SqlLineage failed{{}, {}, {}, std::string("SQL table error during SQL validation: x")};
  // Its own extraction succeeded, yet it depends on derived 5, which failed. This lets the tests
  // check that unknown usage spreads upwards.
  SqlLineage over_failed{{{D, 5, "broken"}}, {}, {}, std::nullopt};
  SqlLineage pending_lineage{{{S, 0, "orders"}, {D, 2, "DailyTotals"}}, {}, {}, std::nullopt};
  SqlLineage pending_over_partial{{{D, 6, "partial"}}, {}, {}, std::nullopt};
  // Derived 9 is in neither list of records below, so a walk that starts at pending 10 reaches a
  // dependency that does not exist.
  SqlLineage over_missing{{{D, 9, "gone"}}, {}, {}, std::nullopt};
  // The records are built from the addresses of members of this same object. The tests keep one
  // fixture in place and do not copy it, since the records of a copy would still refer to the
  // lineages of the first object.
  std::vector<LineageRecord> derived{{2, &over_orders_and_daily}, {3, &over_events}, {5, &failed}, {6, &over_failed}};
  std::vector<LineageRecord> pending{{7, &pending_lineage}, {8, &pending_over_partial}, {10, &over_missing}};
  std::vector<std::uint64_t> sources{0, 1, 4};
  // The names registered now. `used_sources` needs them to notice when a name that was once
  // unresolved has since been taken.
  std::vector<std::string> names{"orders", "events", "customers", "DailyTotals", "daily"};
  LineageRegistry registry() const { return {derived, pending, sources, names}; }
};

TEST(LineageWalks, DerivedDependenciesAndUsedSources) {
  const WalkFixture f;
  const auto registry = f.registry();
  const LazyTable pending{"table_7", 7, D};

  auto lineage = resolve_table_lineage(registry, pending);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  // Derived dependencies are followed through each level and sources are left out. Pending 7 names
  // derived 2, derived 2 names derived 3, and derived 3 names source 1 alone, which gives 2 and 3.
  EXPECT_EQ(*lineage, (Deps{{D, 2, "DailyTotals"}, {D, 3, "daily"}}));

  // Source 0 reached directly and through 2; source 1 through 3.
  auto used = used_sources(registry, pending);
  ASSERT_TRUE(used.has_value());
  // Source 0 is reached by two paths but appears once, because the result is a set.
  EXPECT_EQ(*used, (UsedSources{std::set<std::uint64_t>{0, 1}}));

  // A source handle needs no lineage record: the source it uses is itself.
  EXPECT_EQ(used_sources(registry, {"events", 1, S}).value(), (UsedSources{std::set<std::uint64_t>{1}}));
  // A failed extraction, and everything over it, is unknown, never empty.
  EXPECT_EQ(used_sources(registry, {"broken", 5, D}).value(), UsedSources());
  // Derived 6 has a complete lineage of its own; the unknown comes from derived 5 beneath it.
  EXPECT_EQ(used_sources(registry, {"partial", 6, D}).value(), UsedSources());
  // Two levels down, 8 over 6 over 5, and starting from the pending records instead of the derived
  // ones.
  EXPECT_EQ(used_sources(registry, {"table_8", 8, D}).value(), UsedSources());
  auto through_partial = resolve_table_lineage(registry, {"table_8", 8, D});
  // Listing dependencies still succeeds where source usage is unknown. The walk meets 6 before 5,
  // but the result is ordered by id, so 5 comes first.
  EXPECT_EQ(through_partial.value(), (Deps{{D, 5, "broken"}, {D, 6, "partial"}}));
}

// A lineage is recorded at one moment, while names can be registered later. Once an unresolved
// name belongs to a registered table, the recorded sources may no longer be the full answer.
TEST(LineageWalks, AnUnresolvedNameTakenLaterMakesUsageUnknownAtAnyDepth) {
  // Derived 1 read `later` (then no registered table) and source 0; pending 2 reads derived 1.
  const SqlLineage first{{{S, 0, "orders"}}, {}, {"later"}, std::nullopt};
  // Has no unresolved names itself, so an unknown result for pending 2 can come only from the
  // table beneath it.
  const SqlLineage second{{{D, 1, "first"}}, {}, {}, std::nullopt};
  const std::vector<LineageRecord> derived{{1, &first}};
  const std::vector<LineageRecord> pending{{2, &second}};
  const std::vector<std::uint64_t> sources{0};
  const LazyTable table{"table_2", 2, D};

  const std::vector<std::string> before{"orders", "first"};
  // While `later` is not registered, the unresolved name does no harm: pending 2 leads to derived
  // 1 and on to source 0.
  EXPECT_EQ(used_sources({derived, pending, sources, before}, table).value(), (UsedSources{std::set<std::uint64_t>{0}}));
  // Written in capitals to show that the match with the recorded `later` ignores case.
  const std::vector<std::string> after{"orders", "first", "LATER"};
  EXPECT_EQ(used_sources({derived, pending, sources, after}, table).value(), UsedSources());
  // The same answer when asking for the table that holds the unresolved name directly, with no
  // level between.
  EXPECT_EQ(used_sources({derived, pending, sources, after}, {"first", 1, D}).value(), UsedSources());
}

// Returns a telling text when the error is of another kind, so the comparison in the test fails
// readably and no null pointer is followed.
std::string planning_message(const report::CoreError& error) {
  const auto* planning = error.get_if<report::CoreError::MssqlWorkflowPlanning>();
  return planning != nullptr ? planning->message : "not a workflow planning error: " + error.display();
}

TEST(LineageWalks, UnregisteredHandlesAndMissingDependencies) {
  const WalkFixture f;
  const auto registry = f.registry();
  // No derived or pending table 42; source handles never have a lineage; no source 99.
  const LazyTable unknown_derived{"ghost\ttable", 42, D};
  // Source 0 is registered, so its failure in `resolve_table_lineage` comes from the kind of
  // handle and not from a missing id. `used_sources` does accept source handles.
  const LazyTable source{"orders", 0, S};
  // The name `events` is registered, but under id 1. The lookup goes by id, so a familiar name
  // with id 99 is still refused.
  const LazyTable unknown_source{"events", 99, S};
  // The tab in the handle's name is expected back as a backslash and the letter t, so a control
  // character in a name does not reach the message raw.
  EXPECT_EQ(planning_message(resolve_table_lineage(registry, unknown_derived).error()),
            "lazy table `ghost\\ttable` is not registered in this session");
  EXPECT_EQ(planning_message(used_sources(registry, unknown_derived).error()),
            "lazy table `ghost\\ttable` is not registered in this session");
  EXPECT_EQ(planning_message(resolve_table_lineage(registry, source).error()),
            "lazy table `orders` is not registered in this session");
  EXPECT_EQ(planning_message(used_sources(registry, unknown_source).error()),
            "lazy table `events` is not registered in this session");

  // This handle is registered; the gap is one step further, at derived 9. The message therefore
  // has its own wording and names the dependency `gone`, not the table that was asked for.
  const LazyTable over_missing{"table_10", 10, D};
  const std::string missing = "registered derived lineage dependency `gone` is not registered in this session";
  EXPECT_EQ(planning_message(resolve_table_lineage(registry, over_missing).error()), missing);
  // Both walks must stop with the same error. A missing dependency is a failure, unlike a failed
  // extraction, which gives a successful result of unknown.
  EXPECT_EQ(planning_message(used_sources(registry, over_missing).error()), missing);
}

}  // namespace
}  // namespace quorvel::orchestrator::derived
