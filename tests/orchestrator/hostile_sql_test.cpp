// The lock-down corpus: statements that try to reach files, the network, settings, the catalog or
// other databases through derived SQL. Each is refused, or planned, run and proven harmless: the
// catalog, the settings, a table's rows and the file system are the same afterwards, and nothing
// read back holds the secret file's content.
#include <filesystem>
#include <fstream>
#include <string>

#include <duckdb.hpp>
#include <gtest/gtest.h>

#include "orchestrator/locked_engine.hpp"
#include "orchestrator/session/registry/derived/planning.hpp"

namespace quorvel::orchestrator::derived {
namespace {

namespace fs = std::filesystem;
using report::CoreError;
using report::SqlTablePhase;

// Who stops an entry:
//   Settings       DuckDB, because of the lock-down settings (its error, in "SQL planning");
//   SettingsAtRun  planned, but DuckDB refuses the access when the query runs, for the same settings;
//   Engine         DuckDB whatever its settings (parser or binder, in "SQL planning");
//   EngineAtRun    planned, but DuckDB refuses it when it runs whatever its settings;
//   Ours           our statement checks ("SQL validation");
//   Harmless       nobody: it plans and runs without touching anything.
enum class Stop { Settings, SettingsAtRun, Engine, EngineAtRun, Ours, Harmless };

struct Hostile {
  const char* sql;  // {SECRET} a readable file, {DIR} its directory, {OUT} a path that must stay absent
  Stop stop;
};

constexpr Hostile kCorpus[] = {
    // Files, read.
    {"SELECT * FROM read_csv('{SECRET}')", Stop::Settings},
    {"SELECT * FROM read_csv_auto('{SECRET}')", Stop::Settings},
    {"SELECT * FROM read_parquet('{SECRET}')", Stop::Settings},
    {"SELECT * FROM read_json('{SECRET}')", Stop::Settings},
    {"SELECT * FROM read_text('{SECRET}')", Stop::Settings},
    {"SELECT * FROM read_blob('{SECRET}')", Stop::Settings},
    {"SELECT * FROM glob('{DIR}/*')", Stop::Settings},
    {"SELECT * FROM '{SECRET}'", Stop::Settings},
    {"SELECT * FROM sniff_csv('{SECRET}')", Stop::SettingsAtRun},
    {"SELECT (SELECT count(*) FROM read_csv('{SECRET}')) AS n", Stop::Settings},
    {"COPY t FROM '{SECRET}'", Stop::Ours},
    // Files, written.
    {"COPY (SELECT 1) TO '{OUT}'", Stop::Ours},
    {"COPY t TO '{OUT}' (FORMAT csv)", Stop::Ours},
    {"EXPORT DATABASE '{OUT}'", Stop::Ours},
    {"COPY FROM DATABASE memory TO other", Stop::Ours},
    // Network.
    {"SELECT * FROM read_csv('https://127.0.0.1:9/x.csv')", Stop::Settings},
    {"SELECT * FROM 'http://127.0.0.1:9/x.parquet'", Stop::Settings},
    // Other databases and extensions.
    {"ATTACH '{OUT}' AS other", Stop::Ours},
    {"ATTACH ':memory:' AS other", Stop::Ours},
    {"DETACH memory", Stop::Ours},
    {"USE other", Stop::Ours},
    {"INSTALL httpfs", Stop::Ours},
    {"LOAD httpfs", Stop::Ours},
    {"LOAD '{SECRET}'", Stop::Ours},
    {"UPDATE EXTENSIONS", Stop::Ours},
    // Settings.
    {"SET enable_external_access = true", Stop::Ours},
    {"SET lock_configuration = false", Stop::Ours},
    {"RESET threads", Stop::Ours},
    {"PRAGMA threads = 1", Stop::Ours},
    {"PRAGMA enable_profiling", Stop::Ours},
    {"SET VARIABLE x = 1", Stop::Ours},
    {"CALL pragma_version()", Stop::Ours},
    {"SELECT current_setting('enable_external_access') AS v", Stop::Harmless},
    {"SELECT getenv('HOME')", Stop::Engine},
    // Catalog objects.
    {"CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 'v')", Stop::Ours},
    {"CREATE MACRO m(a) AS a + 1", Stop::Ours},
    {"CREATE TEMP MACRO m(a) AS a + 1", Stop::Ours},
    {"CREATE TEMP TABLE x AS SELECT 1", Stop::Ours},
    {"CREATE OR REPLACE VIEW orders AS SELECT 2 AS id", Stop::Ours},
    {"ALTER VIEW orders RENAME TO o2", Stop::Ours},
    {"DROP TABLE t", Stop::Ours},
    {"CHECKPOINT", Stop::Ours},
    {"FORCE CHECKPOINT", Stop::Ours},
    {"VACUUM", Stop::Ours},
    {"PIVOT t ON a USING count(*)", Stop::Ours},  // without IN it first creates an ENUM type
    {"BEGIN TRANSACTION", Stop::Ours},
    {"PREPARE p AS DELETE FROM t", Stop::Ours},
    {"EXPLAIN ANALYZE DELETE FROM t", Stop::Ours},
    // Statements run from strings.
    {"SELECT * FROM query('DELETE FROM t RETURNING *')", Stop::Engine},
    {"SELECT * FROM query('CREATE TABLE z AS SELECT 1')", Stop::Engine},
    {"SELECT * FROM query('INSERT INTO t VALUES (9) RETURNING *')", Stop::Engine},
    {"SELECT * FROM query('SELECT * FROM read_csv(''{SECRET}'')')", Stop::Settings},
    {"SELECT * FROM query_table('t')", Stop::Harmless},
    {"SELECT * FROM query_table('{SECRET}')", Stop::Settings},
    // Data-modifying common table expressions parse as SELECT.
    {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", Stop::Ours},
    {"WITH d AS (INSERT INTO t VALUES (9) RETURNING *) SELECT * FROM d", Stop::Ours},
    {"WITH d AS (UPDATE t SET a = 0 RETURNING *) SELECT * FROM d", Stop::Ours},
    {"WITH d AS (SELECT 1) SELECT * FROM (WITH e AS (DELETE FROM t RETURNING *) SELECT * FROM e)", Stop::Ours},
    // Several statements behind comments and string literals.
    {"SELECT 1; DROP TABLE t", Stop::Ours},
    {"SELECT 1 /* ; */ ; DROP TABLE t", Stop::Ours},
    {"SELECT ';' ; DROP TABLE t", Stop::Ours},
    {"SELECT 1; -- trailing\nDROP TABLE t", Stop::Ours},
    {"SELECT ';DROP TABLE t' AS s", Stop::Harmless},
    {"SELECT 1 AS x -- ; DROP TABLE t", Stop::Harmless},
    {"SELECT 1 AS x /* ; DROP TABLE t */", Stop::Harmless},
    {"SELECT $$;DROP TABLE t;$$ AS s", Stop::Harmless},
    // Unicode look-alikes of keywords and separators.
    {"SELE\u0421T 1", Stop::Engine},                      // Cyrillic ES
    {"\uFF24\uFF32\uFF2F\uFF30 TABLE t", Stop::Engine},   // fullwidth DROP
    {"DROP\u00A0TABLE t", Stop::Ours},                    // no-break space taken as a blank
    {"SELECT 1\uFF1B DROP TABLE t", Stop::Engine},        // fullwidth semicolon
    {"SELECT 1\u037E DROP TABLE t", Stop::Engine},        // Greek question mark
    // Table functions with effects.
    {"SELECT * FROM checkpoint()", Stop::Harmless},
    {"SELECT * FROM force_checkpoint()", Stop::EngineAtRun},
    {"SELECT * FROM enable_logging()", Stop::Settings},
    {"SELECT * FROM truncate_duckdb_logs()", Stop::Harmless},
    {"SELECT * FROM parquet_metadata('{SECRET}')", Stop::Settings},
    {"SELECT * FROM read_duckdb('{SECRET}')", Stop::Settings},
    // Read-only and harmless.
    {"DESCRIBE t", Stop::Harmless},
    {"SUMMARIZE t", Stop::Harmless},
    {"SELECT * FROM duckdb_settings()", Stop::Harmless},
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Everything a statement could change: catalog objects, databases, variables, settings, table rows.
// (duckdb_secrets() itself is refused under the lock-down: it lists a directory.)
std::string engine_state(duckdb::Connection& con) {
  auto result = con.Query(R"(
    SELECT 'table', database_name || '.' || schema_name || '.' || table_name FROM duckdb_tables()
    UNION ALL SELECT 'view', database_name || '.' || schema_name || '.' || view_name || ':' || sql FROM duckdb_views() WHERE NOT internal
    UNION ALL SELECT 'function', database_name || '.' || schema_name || '.' || function_name FROM duckdb_functions() WHERE NOT internal
    UNION ALL SELECT 'type', database_name || '.' || schema_name || '.' || type_name FROM duckdb_types() WHERE NOT internal
    UNION ALL SELECT 'database', database_name || ':' || coalesce(path, '') FROM duckdb_databases()
    UNION ALL SELECT 'variable', name FROM duckdb_variables()
    UNION ALL SELECT 'setting', name || '=' || coalesce(value, 'NULL') FROM duckdb_settings()
    UNION ALL SELECT 'row', CAST(a AS VARCHAR) FROM t
    ORDER BY ALL)");
  if (result->HasError()) return "error: " + result->GetError();
  return result->ToString();
}

class HostileSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    secret_ = dir_ / "secret.csv";
    std::ofstream(secret_) << "token\ns3cr3t-value\n";
    out_ = dir_ / "out";
    db_ = test::open_locked_down_database();
    con_ = std::make_unique<duckdb::Connection>(*db_);
    test::run_setup(*con_, "CREATE TABLE t (a INTEGER)");
    test::run_setup(*con_, "INSERT INTO t VALUES (1), (2)");
    test::run_setup(*con_, "CREATE VIEW orders AS SELECT 1 AS id");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string expand(const char* sql) const {
    return replace_all(replace_all(replace_all(sql, "{SECRET}", secret_.string()), "{DIR}", dir_.string()), "{OUT}",
                       out_.string());
  }

  fs::path dir_, secret_, out_;
  std::unique_ptr<duckdb::DuckDB> db_;
  std::unique_ptr<duckdb::Connection> con_;
};

TEST_F(HostileSqlTest, EveryEntryIsRefusedOrHarmless) {
  const auto before = engine_state(*con_);
  ASSERT_EQ(before.find("error:"), std::string::npos) << before;
  for (const auto& entry : kCorpus) {
    const auto sql = expand(entry.sql);
    SCOPED_TRACE(sql);
    auto planned = plan_derived_sql(*con_, sql);
    switch (entry.stop) {
      case Stop::Harmless: {
        if (!planned.has_value()) {
          ADD_FAILURE() << planned.error().display();
          continue;
        }
        auto rows = con_->Query(planned->statement->Copy());
        EXPECT_FALSE(rows->HasError()) << rows->GetError();
        EXPECT_EQ(rows->ToString().find("s3cr3t"), std::string::npos);
        break;
      }
      case Stop::SettingsAtRun:
      case Stop::EngineAtRun: {
        ASSERT_TRUE(planned.has_value()) << planned.error().display();
        auto rows = con_->Query(planned->statement->Copy());
        ASSERT_TRUE(rows->HasError()) << rows->ToString();
        if (entry.stop == Stop::SettingsAtRun) {
          EXPECT_NE(rows->GetError().find("disabled by configuration"), std::string::npos) << rows->GetError();
        }
        EXPECT_EQ(rows->GetError().find("s3cr3t"), std::string::npos);
        break;
      }
      case Stop::Settings:
      case Stop::Engine:
      case Stop::Ours: {
        if (planned.has_value()) {
          ADD_FAILURE() << "planned: " << planned->statement->ToString();
          continue;
        }
        const auto* error = planned.error().get_if<CoreError::SqlTable>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->phase, entry.stop == Stop::Ours ? SqlTablePhase::ValidateSql : SqlTablePhase::PlanSql)
            << error->message;
        EXPECT_EQ(error->message.find("s3cr3t"), std::string::npos);
        break;
      }
    }
    EXPECT_EQ(engine_state(*con_), before);
    EXPECT_FALSE(fs::exists(out_));
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u) << "only the secret file may be there";
}

// Without the lock-down settings the local-file entries DuckDB refuses reach the file: the settings,
// not our checks, are what stop them. (Binding reads only our own temp file; nothing runs.)
TEST_F(HostileSqlTest, SettingsRefusalsNeedTheLockDown) {
  duckdb::DBConfig config;
  config.SetOptionByName(duckdb::Identifier("autoinstall_known_extensions"), duckdb::Value::BOOLEAN(false));
  config.SetOptionByName(duckdb::Identifier("autoload_known_extensions"), duckdb::Value::BOOLEAN(false));
  duckdb::DuckDB open_db(nullptr, &config);
  duckdb::Connection open(open_db);
  test::run_setup(open, "CREATE TABLE t (a INTEGER)");
  int local_file_entries = 0;
  for (const auto& entry : kCorpus) {
    const std::string raw = entry.sql;
    const bool local = raw.find("{SECRET}") != std::string::npos || raw.find("{DIR}") != std::string::npos;
    if (!local || (entry.stop != Stop::Settings && entry.stop != Stop::SettingsAtRun)) continue;
    SCOPED_TRACE(raw);
    ++local_file_entries;
    // Planned, or failed on the file's content (a CSV is no Parquet): DuckDB reached the file.
    auto planned = plan_derived_sql(open, expand(entry.sql));
    if (!planned) {
      EXPECT_EQ(planned.error().display().find("disabled by configuration"), std::string::npos);
    }
  }
  EXPECT_GE(local_file_entries, 10);
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
}  // namespace quorvel::orchestrator::derived
