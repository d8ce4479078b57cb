// Cached aliases: the engine catalog swap and its restore, and the restore matrix of each step
// failing (over a scripted catalog).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <duckdb.hpp>

#include "orchestrator/workflow_fixtures.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_alias.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

using o::LazyTable;
using r::CoreError;
using t::add_source;
using t::alias;
using t::new_session;

// Returns the first row as text without its last character, which query_rows adds after the value;
// with a single column that leaves the value itself. A query without rows gives "no rows", so it
// cannot be mistaken for an empty value.
std::string scalar(const o::QuorvelSession& session, const std::string& sql) {
  auto rows = t::query_rows(session, sql);
  return rows.empty() ? "no rows" : rows[0].substr(0, rows[0].size() - 1);
}

}  // namespace

// Runs the swap against the real engine, where the other install and restore tests mostly use the
// scripted catalog.
TEST(EngineCacheAlias, InstallServesTheCopyAndRestoreBringsBackTheView) {
  auto session = new_session();
  add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  // The filter belongs to the alias, so the same count of 6 must come back from the cached copy
  // and from the restored view.
  auto shared = alias(session, "SELECT value, year FROM part WHERE value <> '3'", "shared");

  auto catalog = o::engine_alias_catalog(session);
  auto usage = std::make_shared<o::SourceUsageLog>();
  auto installed = o::install_selected_aliases(session, *catalog, &session.cache_alias_ledger(),
                                               {{"shared", {0, 1}, shared.table_id}}, usage);
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  // The records are moved out of the result further down, so the test stops here if there is not
  // exactly one.
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ(usage->copy().size(), 1u);  // the one read of the alias's source
  // The alias stays a view under its own name; installing only changes its definition to read from
  // the cache schema.
  EXPECT_NE(scalar(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'shared'").find("__quorvel_cache"),
            std::string::npos);
  EXPECT_EQ(scalar(session, "SELECT count(*) FROM shared"), "6");

  // Restoring consumes the records, hence the move; each record holds what is needed to undo one
  // alias.
  auto restored = o::restore_cache_aliases(*catalog, &session.cache_alias_ledger(), std::move(*installed));
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(scalar(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'shared'").find("__quorvel_cache"),
            std::string::npos);
  // Counting through the alias shows that the view still exists, as the text "no rows" would also
  // lack the schema name.
  EXPECT_EQ(scalar(session, "SELECT count(*) FROM shared"), "6");
  // Restoring covers the copied table too: no table may stay behind in the cache schema.
  EXPECT_EQ(scalar(session, "SELECT count(*) FROM duckdb_tables() WHERE schema_name = '__quorvel_cache'"), "0");
}

namespace {

// A catalog of named entries whose operations fail on request, recording every call.
class ScriptedCatalog final : public o::AliasCatalog {
 public:
  // The live state of the catalog: what each alias currently points to. A missing key means the
  // alias is not registered.
  std::map<std::string, o::AliasCatalogEntry> entries;
  // A listed step fails every time it is reached until the test replaces the set. For release the
  // second part is the cache table, as in {"release", "t_b"}.
  std::set<std::pair<std::string, std::string>> failing;  // (operation, alias)
  // Refused calls are listed too, since step() records before it decides.
  std::vector<std::string> calls;
  // Definitions of the entries whose release succeeded, in order; a refused release adds nothing.
  std::vector<std::string> released;

  std::expected<void, std::string> resolve(std::string_view alias) override { return step("resolve", alias); }
  // Only builds the cached entry and leaves entries alone, so putting it in place takes a separate
  // register_entry call. The usage log is ignored, which lets these tests pass a null one.
  std::expected<o::AliasCatalogEntry, std::string> materialize(std::string_view alias,
                                                               const o::SourceUsageLogHandle&) override {
    if (auto s = step("materialize", alias); !s) return std::unexpected(s.error());
    return o::AliasCatalogEntry{"cached " + std::string(alias), "t_" + std::string(alias)};
  }
  // Hands back the removed entry so that the caller can restore it later. An unknown alias is a
  // success with an empty optional, distinct from a refused call, and it is up to the caller to
  // judge it. The entry is copied before erase() invalidates the iterator.
  std::expected<std::optional<o::AliasCatalogEntry>, std::string> deregister(std::string_view alias) override {
    if (auto s = step("deregister", alias); !s) return std::unexpected(s.error());
    auto it = entries.find(std::string(alias));
    if (it == entries.end()) return std::optional<o::AliasCatalogEntry>{};
    auto entry = it->second;
    entries.erase(it);
    return std::optional<o::AliasCatalogEntry>{entry};
  }
  // The step name depends on whether the entry has a cache table, so a test can refuse the cached
  // entry and still let the original be put back, or refuse both.
  std::expected<void, std::string> register_entry(std::string_view alias, const o::AliasCatalogEntry& entry) override {
    if (auto s = step(entry.cache_table ? "register_cached" : "register_original", alias); !s) return s;
    entries[std::string(alias)] = entry;
    return {};
  }
  // An entry does not know its alias, so the step is recorded under the table name.
  std::expected<void, std::string> release(const o::AliasCatalogEntry& entry) override {
    if (auto s = step("release", entry.cache_table.value_or("")); !s) return s;
    released.push_back(entry.definition);
    return {};
  }

 private:
  // Shared by the operations: logs the call first, then refuses it if the test asked for that,
  // before the operation has changed any state.
  std::expected<void, std::string> step(const std::string& op, std::string_view alias) {
    calls.push_back(op + " " + std::string(alias));
    if (failing.contains({op, std::string(alias)})) return std::unexpected(op + " refused for " + std::string(alias));
    return {};
  }
};

// Having no cache table is what marks an entry as an original, and makes register_entry report it
// as register_original.
o::AliasCatalogEntry original(const std::string& alias) { return {"SELECT " + alias, std::nullopt}; }

// Sets up the state a finished install leaves: the catalog holds the cached entry and the record
// keeps the original. It writes to entries directly, so calls stays empty and a test can compare
// the calls of the restore alone. The records follow the order of the given aliases, which stands
// for the install order.
std::vector<o::ScopedCacheAlias> installed_records(ScriptedCatalog& catalog, const std::vector<std::string>& aliases) {
  std::vector<o::ScopedCacheAlias> out;
  for (const auto& a : aliases) {
    catalog.entries[a] = {"cached " + a, "t_" + a};
    out.push_back({a, 0, original(a), {"cached " + a, "t_" + a}, false});
  }
  return out;
}

// The message as built (display() escapes it once more as a whole).
std::string message(const CoreError& e) {
  // Another error variant gets a different prefix, so a comparison fails with its text visible
  // instead of on a null pointer.
  const auto* planning = e.get_if<CoreError::MssqlWorkflowPlanning>();
  return planning ? "MSSQL workflow planning error: " + planning->message : "other error: " + e.display();
}

}  // namespace

// An install first deregisters the original, then registers the cached entry. The blocks fail
// these steps in turn and check both the error and what the alias points to afterwards.
TEST(CacheAliasInstall, EachFailingStepLeavesTheCatalogAsItWasOrSaysSo) {
  const o::AliasCatalogEntry cached{"cached a", "t_a"};
  {
    ScriptedCatalog catalog;
    catalog.entries["a"] = original("a");
    auto previous = o::install_cached_alias(catalog, "a", cached);
    ASSERT_TRUE(previous.has_value());
    // The previous entry is handed back, because it is what a later restore has to register again.
    EXPECT_EQ(*previous, original("a"));
    EXPECT_EQ(catalog.entries["a"], cached);
  }
  {
    ScriptedCatalog catalog;
    catalog.entries["a"] = original("a");
    // Refused at the first step, so nothing has been taken out and nothing needs undoing.
    catalog.failing = {{"deregister", "a"}};
    EXPECT_EQ(message(o::install_cached_alias(catalog, "a", cached).error()),
              "MSSQL workflow planning error: scoped MSSQL cache alias deregister failed for `a`: deregister refused for a");
    EXPECT_EQ(catalog.entries["a"], original("a"));
  }
  {
    // Here deregister succeeds but finds nothing. The install stops with an error and does not
    // register the cached entry, for which there would be no original to go back to.
    ScriptedCatalog catalog;
    EXPECT_EQ(message(o::install_cached_alias(catalog, "a", cached).error()),
              "MSSQL workflow planning error: scoped MSSQL cache alias deregister failed for `a`: registered alias was "
              "missing from the catalog");
    EXPECT_TRUE(catalog.entries.empty());
  }
  {
    ScriptedCatalog catalog;
    catalog.entries["a"] = original("a");
    // By now the original is already out of the catalog, so the install has to register it again
    // before it reports the error.
    catalog.failing = {{"register_cached", "a"}};
    EXPECT_EQ(message(o::install_cached_alias(catalog, "a", cached).error()),
              "MSSQL workflow planning error: failed to register cached provider for alias `a`: register_cached refused for a");
    EXPECT_EQ(catalog.entries["a"], original("a"));
  }
  {
    ScriptedCatalog catalog;
    catalog.entries["a"] = original("a");
    // The attempt to undo fails as well. The alias ends up unregistered, and the message joins
    // both causes so that the caller learns of it.
    catalog.failing = {{"register_cached", "a"}, {"register_original", "a"}};
    EXPECT_EQ(message(o::install_cached_alias(catalog, "a", cached).error()),
              "MSSQL workflow planning error: failed to register cached provider for alias `a`: register_cached refused "
              "for a; also failed to restore original provider: register_original refused for a");
    EXPECT_FALSE(catalog.entries.contains("a"));
  }
}

TEST(CacheAliasRestore, ReverseOrderEveryAliasAndTheFirstErrorMet) {
  {
    ScriptedCatalog catalog;
    auto records = installed_records(catalog, {"a", "b", "c"});
    ASSERT_TRUE(o::restore_cache_aliases(catalog, nullptr, std::move(records)).has_value());
    // Last installed goes first. Within an alias the copy is released last, when the original is
    // back and the catalog entry no longer refers to the copy.
    EXPECT_EQ(catalog.calls, (std::vector<std::string>{"deregister c", "register_original c", "release t_c",
                                                       "deregister b", "register_original b", "release t_b",
                                                       "deregister a", "register_original a", "release t_a"}));
    EXPECT_EQ(catalog.entries["a"], original("a"));
    EXPECT_EQ(catalog.released, (std::vector<std::string>{"cached c", "cached b", "cached a"}));
  }
  {
    // The restores of the last and the first installed fail: the error is the last installed's.
    ScriptedCatalog catalog;
    auto records = installed_records(catalog, {"a", "b", "c"});
    // The restore runs c, b, a. For c the deregister succeeds and the register is refused, so c is
    // gone; b is restored normally; a is refused at its first step. The error of c is met first
    // and is the one returned.
    catalog.failing = {{"register_original", "c"}, {"deregister", "a"}};
    auto restored = o::restore_cache_aliases(catalog, nullptr, std::move(records));
    EXPECT_EQ(message(restored.error()), "MSSQL workflow planning error: scoped MSSQL cache alias restore_register "
                                         "failed for `c`: register_original refused for c");
    EXPECT_EQ(catalog.entries["b"], original("b"));
    EXPECT_EQ(catalog.entries["a"].definition, "cached a");  // its deregistration failed: left as it was
    EXPECT_FALSE(catalog.entries.contains("c"));
  }
  {
    // Dropping a cached copy fails: reported like the other restore failures; the rest go on.
    ScriptedCatalog catalog;
    auto records = installed_records(catalog, {"a", "b", "c"});
    // Going backwards, b is met before a, so the error names b and t_b although both releases are
    // refused.
    catalog.failing = {{"release", "t_b"}, {"release", "t_a"}};
    auto restored = o::restore_cache_aliases(catalog, nullptr, std::move(records));
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(message(restored.error()), "MSSQL workflow planning error: scoped MSSQL cache alias restore_release "
                                         "failed for `b`: release refused for t_b");
    // Release comes after the original is registered, so a copy that cannot be dropped does not
    // keep any of the three aliases from being restored.
    for (const auto* a : {"a", "b", "c"}) EXPECT_EQ(catalog.entries[a], original(a));
    EXPECT_EQ(catalog.released, (std::vector<std::string>{"cached c"}));
  }
  {
    ScriptedCatalog catalog;
    auto records = installed_records(catalog, {"a"});
    // An empty previous entry means that this record was already used; a second restore is an
    // error, not a silent success.
    records[0].previous.reset();
    EXPECT_EQ(message(o::restore_cache_aliases(catalog, nullptr, std::move(records)).error()),
              "MSSQL workflow planning error: scoped MSSQL cache alias restore failed for `a`: original provider was "
              "already restored");
  }
  {
    ScriptedCatalog catalog;
    auto records = installed_records(catalog, {"a"});
    catalog.failing = {{"deregister", "a"}};
    const CoreError run_error = CoreError::MssqlWorkflowPlanning{"runner \"failed\""};
    // Gives back a single error that holds both the run's failure and the restore's, the run's
    // first.
    auto combined = o::restore_cache_aliases_after_run(catalog, nullptr, std::move(records), run_error);
    // The quote in the run error is escaped twice on its way into the combined message: it becomes
    // \" and then \\\", which takes seven backslashes in the source literal.
    EXPECT_EQ(message(combined),
              "MSSQL workflow planning error: write_all auto cache failed: MSSQL workflow planning error: runner "
              "\\\\\\\"failed\\\\\\\"; also failed to restore cache aliases: MSSQL workflow planning error: scoped MSSQL cache "
              "alias restore_deregister failed for `a`: deregister refused for a");
  }
}

// Checks the whole stage over several aliases: a failure part way through must also undo the
// aliases installed before it.
TEST(CacheAliasStage, ASecondAliasFailingToMaterialiseRestoresTheFirst) {
  auto session = new_session();
  add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto first = alias(session, "SELECT value FROM part", "first");
  auto second = alias(session, "SELECT year FROM part", "second");
  ScriptedCatalog catalog;
  catalog.entries["first"] = original("first");
  catalog.entries["second"] = original("second");
  // The first alias is fully installed by the time the second is refused, so its original can only
  // be back through a restore.
  catalog.failing = {{"materialize", "second"}};
  // The aliases are also registered in the real session because the stage looks up their table ids
  // there, as the last case shows with an unknown id.
  auto installed = o::install_selected_aliases(
      session, catalog, nullptr, {{"first", {0, 1}, first.table_id}, {"second", {0, 1}, second.table_id}}, nullptr);
  EXPECT_EQ(message(installed.error()), "MSSQL workflow planning error: scoped MSSQL cache alias materialize failed for "
                                        "`second`: materialize refused for second");
  EXPECT_EQ(catalog.entries["first"], original("first"));
  EXPECT_EQ(catalog.entries["second"], original("second"));

  // The copy of an alias whose install failed cannot be dropped: the stage's error says so too.
  catalog.failing = {{"register_cached", "second"}, {"release", "t_second"}};
  // The second alias gets its copy t_second, is refused registration and has its original put
  // back; then dropping t_second is refused too. The first alias must still be restored.
  auto left_behind = o::install_selected_aliases(
      session, catalog, nullptr, {{"first", {0, 1}, first.table_id}, {"second", {0, 1}, second.table_id}}, nullptr);
  EXPECT_EQ(message(left_behind.error()),
            "MSSQL workflow planning error: write_all auto cache failed: MSSQL workflow planning error: failed to "
            "register cached provider for alias `second`: register_cached refused for second; also failed to restore "
            "cache aliases: MSSQL workflow planning error: scoped MSSQL cache alias restore_release failed for "
            "`second`: release refused for t_second");
  EXPECT_EQ(catalog.entries["first"], original("first"));
  EXPECT_EQ(catalog.entries["second"], original("second"));

  auto missing = o::install_selected_aliases(session, catalog, nullptr, {{"gone\n\xc3\xa9", {0, 1}, 999}}, nullptr);
  EXPECT_EQ(message(missing.error()),
            "MSSQL workflow planning error: cached alias `gone\\n\\u{e9}` is not registered in this session");
}

// The ledger counts on calls that overlap: the second installs before the first has restored. Both
// run on one thread here, so the order is fixed.
TEST(CacheAliasStage, OverlappingCallsShareOneCopyAndTheLastOneOutRestores) {
  auto session = new_session();
  add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto shared = alias(session, "SELECT value FROM part", "shared");
  ScriptedCatalog catalog;
  catalog.entries["shared"] = original("shared");
  auto& ledger = session.cache_alias_ledger();
  const std::vector<o::SharedAliasCandidate> selected{{"shared", {0, 1}, shared.table_id}};
  auto a = o::install_selected_aliases(session, catalog, &ledger, selected, nullptr);
  auto b = o::install_selected_aliases(session, catalog, &ledger, selected, nullptr);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The second install found the alias in the ledger and reused the copy instead of making
  // another.
  EXPECT_EQ(std::ranges::count(catalog.calls, std::string("materialize shared")), 1);
  ASSERT_TRUE(o::restore_cache_aliases(catalog, &ledger, std::move(*a)).has_value());
  EXPECT_EQ(catalog.entries["shared"].definition, "cached shared");  // the second call still reads it
  ASSERT_TRUE(o::restore_cache_aliases(catalog, &ledger, std::move(*b)).has_value());
  EXPECT_EQ(catalog.entries["shared"], original("shared"));
  // Once the last user has left, the ledger keeps no trace of the alias.
  EXPECT_TRUE(ledger.aliases.empty());
}

TEST(CacheAliasStage, ACancelInterruptsTheMaterialisingQueryAndNoFurtherAliasIsMaterialised) {
  auto session = new_session();
  // Minutes of work for the engine, read by the materialising query.
  auto slow = alias(session, "SELECT sum(hash(r)) AS h FROM range(1000000000000) t(r)", "slow");
  // Taken before the install, so that the definition can later be compared word for word.
  const auto view_sql = scalar(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'slow'");
  quorvel::support::CancellationToken token;
  // The thread uses the token by reference. It is declared after the token and therefore joined
  // before the token is destroyed.
  std::jthread canceller([&] {
    // The delay gives the query time to start, so that the cancel meets it while running and not
    // before the stage.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  // The catalog needs the token to interrupt its running query; the stage gets the same token
  // below to stop before another alias.
  auto catalog = o::engine_alias_catalog(session, token);
  auto installed = o::install_selected_aliases(session, *catalog, &session.cache_alias_ledger(),
                                               {{"slow", {0, 1}, slow.table_id}}, nullptr, token);
  ASSERT_FALSE(installed.has_value());
  // Only the start of the message is compared, up to the engine's own word for an interrupted
  // query.
  EXPECT_NE(message(installed.error()).find("scoped MSSQL cache alias materialize failed for `slow`: INTERRUPT"),
            std::string::npos)
      << installed.error().display();
  EXPECT_EQ(scalar(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'slow'"), view_sql);
  // The interrupted copy must not leave a partly filled table behind.
  EXPECT_EQ(scalar(session, "SELECT count(*) FROM duckdb_tables() WHERE schema_name = '__quorvel_cache'"), "0");

  // Cancelled before the stage: the first alias is not even materialised.
  ScriptedCatalog scripted;
  scripted.entries["slow"] = original("slow");
  // The token stays cancelled from the first half of the test, so no second thread is needed.
  auto refused = o::install_selected_aliases(session, scripted, nullptr, {{"slow", {0, 1}, slow.table_id}}, nullptr,
                                             token);
  EXPECT_EQ(message(refused.error()), "MSSQL workflow planning error: scoped MSSQL cache alias materialize failed for "
                                      "`slow`: the caching stage was cancelled");
  // The alias is resolved, but materialize is never called: the refusal comes from the stage
  // itself, although its message names the materialize step.
  EXPECT_EQ(scripted.calls, (std::vector<std::string>{"resolve slow"}));
  EXPECT_EQ(scripted.entries["slow"], original("slow"));
}

TEST(CacheAliasStage, ACancelEndsTheWaitForAnotherCallsStage) {
  auto session = new_session();
  auto shared = alias(session, "SELECT 1 AS one", "shared");
  // Kept in a local until the test ends, so the lock cannot become free while the stage waits for
  // it.
  auto held = session.cache_alias_ledger().lock->try_acquire();  // another call is in its caching stage
  ASSERT_TRUE(held);
  quorvel::support::CancellationToken token;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  ScriptedCatalog catalog;
  // Calls the coroutine form directly, which waits for the ledger's lock. Only the cancel can end
  // this wait, since the permit is held in this same scope.
  auto installed = session.runtime().block_on<std::vector<o::ScopedCacheAlias>>(
      o::cache_selected_aliases(session, catalog, {{"shared", {0, 1}, shared.table_id}}, nullptr, token));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(message(installed.error()), "MSSQL workflow planning error: the caching stage was cancelled");
  // The lock comes before any catalog work, so a call cancelled while waiting has nothing to undo.
  EXPECT_TRUE(catalog.calls.empty());
  // A waiter that gives up must neither keep a permit nor return one it never had; a count of 1
  // would let another call in beside the holder.
  EXPECT_EQ(session.cache_alias_ledger().lock->available(), 0u);  // still the other call's
}
