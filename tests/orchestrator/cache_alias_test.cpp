// Cached aliases: the engine catalog swap and its restore, and the restore matrix of each step
// failing (over a scripted catalog).
#include <gtest/gtest.h>

#include <duckdb.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_alias.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

using o::LazyTable;
using r::CoreError;

o::QuorvelSession new_session() {
  auto session = o::QuorvelSession::create({});
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  return std::move(*session);
}

LazyTable add_source(o::QuorvelSession& session, const std::string& name, const std::string& table) {
  auto lazy = session.register_delta_source({std::nullopt, name, t::delta_table(table), {}});
  EXPECT_TRUE(lazy.has_value()) << (lazy ? "" : lazy.error().display());
  return lazy.value_or(LazyTable{});
}

LazyTable alias(o::QuorvelSession& session, std::string_view sql, const std::string& name) {
  auto pending = session.table_from_sql(sql);
  EXPECT_TRUE(pending.has_value()) << (pending ? "" : pending.error().display());
  auto aliased = session.register_derived_alias(*pending, name);
  EXPECT_TRUE(aliased.has_value()) << (aliased ? "" : aliased.error().display());
  return aliased.value_or(LazyTable{});
}

std::string scalar(const o::QuorvelSession& session, const std::string& sql) {
  auto connection = session.context().connect();
  auto result = connection->Query(sql);
  if (result->HasError()) return "error: " + result->GetError();
  auto chunk = result->FetchRaw();
  return chunk && chunk->size() ? chunk->GetValue(0, 0).ToString() : "no rows";
}

}  // namespace

TEST(EngineCacheAlias, InstallServesTheCopyAndRestoreBringsBackTheView) {
  auto session = new_session();
  add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto shared = alias(session, "SELECT value, year FROM part WHERE value <> '3'", "shared");

  auto catalog = o::engine_alias_catalog(session);
  auto usage = std::make_shared<o::SourceUsageLog>();
  auto installed = o::install_selected_aliases(session, *catalog, &session.cache_alias_ledger(),
                                               {{"shared", {0, 1}, shared.table_id}}, usage);
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ(usage->copy().size(), 1u);  // the one read of the alias's source
  EXPECT_NE(scalar(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'shared'").find("__quorvel_cache"),
            std::string::npos);
  EXPECT_EQ(scalar(session, "SELECT count(*) FROM shared"), "6");

  auto restored = o::restore_cache_aliases(*catalog, &session.cache_alias_ledger(), std::move(*installed));
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(scalar(session, "SELECT sql FROM duckdb_views() WHERE view_name = 'shared'").find("__quorvel_cache"),
            std::string::npos);
  EXPECT_EQ(scalar(session, "SELECT count(*) FROM shared"), "6");
  EXPECT_EQ(scalar(session, "SELECT count(*) FROM duckdb_tables() WHERE schema_name = '__quorvel_cache'"), "0");
}
