/*
 * Checks how the SQL of a derived table is trimmed, planned and, when refused, sorted into a
 * validation or a planning error. plan_derived_sql yields a statement with its Arrow schema and
 * runs nothing; create_derived_view then puts that plan into the catalog under an alias, where
 * later SQL can read it. The fixture gives each test its own locked-down in-memory database with
 * two small views, so changes to the catalog do not leak between tests. The text and
 * classification tests need no database.
 */
#include "orchestrator/session/registry/derived/planning.hpp"

#include <optional>
#include <string>

#include <arrow/type.h>
#include <duckdb.hpp>
#include <gtest/gtest.h>

#include "orchestrator/locked_engine.hpp"
#include "support/redaction.hpp"

namespace quorvel::orchestrator::derived {
namespace {

using report::CoreError;
using report::SqlTablePhase;

// GoogleTest builds a new fixture for each test. db_ is declared before con_ because members are
// destroyed in reverse order, so the connection goes before the database it was opened on.
class PlanningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_locked_down_database();
    con_ = std::make_unique<duckdb::Connection>(*db_);
    // Registered tables reach SQL as views.
    test::run_setup(*con_, "CREATE VIEW orders AS SELECT * FROM (VALUES (1, 'a', 10.5), (2, 'b', 3.0)) v(id, name, amount)");
    test::run_setup(*con_, "CREATE VIEW dailytotals AS SELECT 1 AS day, 2 AS total");
  }
  std::unique_ptr<duckdb::DuckDB> db_;
  std::unique_ptr<duckdb::Connection> con_;
};

TEST(TrimSqlText, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_sql_text("  SELECT 1  "), "SELECT 1");
  // Text made up of white space alone trims down to nothing instead of failing.
  EXPECT_EQ(trim_sql_text("   "), "");
  EXPECT_EQ(trim_sql_text("\n\t"), "");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE, LINE SEPARATOR around the text.
  EXPECT_EQ(trim_sql_text("\u00A0\u3000SELECT 1\u0085\u2028"), "SELECT 1");
  // ZERO WIDTH SPACE is not White_Space; a broken sequence is kept.
  EXPECT_EQ(trim_sql_text("\u200BSELECT 1"), "\u200BSELECT 1");
  // The byte C2 starts the two-byte forms of both NO-BREAK SPACE (C2 A0) and NEXT LINE (C2 85).
  // Without its second byte it is no character at all, so it must stay while the leading space
  // goes.
  EXPECT_EQ(trim_sql_text(" SELECT 1\xC2"), "SELECT 1\xC2");
}

// A marker may stand anywhere in the message, and text without one falls back to PlanSql. The
// lower-case "ddl not supported" therefore counts as a planning error.
TEST(ClassifySqlTableError, MarkersAreCaseSensitiveSubstrings) {
  EXPECT_EQ(classify_sql_table_error("x DDL not supported y"), SqlTablePhase::ValidateSql);
  EXPECT_EQ(classify_sql_table_error("DML not supported"), SqlTablePhase::ValidateSql);
  EXPECT_EQ(classify_sql_table_error("Statement not supported: SET"), SqlTablePhase::ValidateSql);
  EXPECT_EQ(classify_sql_table_error("it only supports a single SQL statement"), SqlTablePhase::ValidateSql);
  EXPECT_EQ(classify_sql_table_error("ddl not supported"), SqlTablePhase::PlanSql);
  EXPECT_EQ(classify_sql_table_error("Catalog Error: Table with name x does not exist!"), SqlTablePhase::PlanSql);
}

// One statement and its expected outcome. When `refused` is empty the statement must plan, and
// message_part is not looked at.
struct PlanCase {
  const char* sql;
  std::optional<SqlTablePhase> refused;  // nothing: plans
  const char* message_part = "";
};

TEST_F(PlanningTest, StatementKindsAndFailuresMapOntoPhases) {
  // Order matters for writes: INSERT or DELETE on a missing table reports the missing name as a
  // planning error, while the same statement on `orders` is refused as DML. A write hidden in a
  // WITH clause is refused too, even when that clause sits inside a subquery.
  const PlanCase cases[] = {
      {"SELECT 1", std::nullopt},
      {"SELECT * FROM orders WHERE amount > 5", std::nullopt},
      // DuckDB binds names case-insensitively, quoted or not.
      {"SELECT * FROM dailytotals", std::nullopt},
      {"SELECT * FROM DAILYTOTALS", std::nullopt},
      {"SELECT * FROM \"DailyTotals\"", std::nullopt},
      {"SELECT 1; SELECT 2", SqlTablePhase::ValidateSql, "only supports a single SQL statement"},
      {"CREATE TABLE x (a INTEGER)", SqlTablePhase::ValidateSql, "DDL not supported"},
      {"DROP VIEW orders", SqlTablePhase::ValidateSql, "DDL not supported"},
      {"INSERT INTO orders VALUES (3, 'c', 1.0)", SqlTablePhase::ValidateSql, "DML not supported"},
      {"UPDATE orders SET amount = 0", SqlTablePhase::ValidateSql, "DML not supported"},
      {"DELETE FROM orders", SqlTablePhase::ValidateSql, "DML not supported"},
      {"INSERT INTO missing VALUES (1)", SqlTablePhase::PlanSql, "missing"},
      {"DELETE FROM missing", SqlTablePhase::PlanSql, "missing"},
      {"SET threads = 1", SqlTablePhase::ValidateSql, "Statement not supported"},
      {";", SqlTablePhase::PlanSql, "No statement"},
      {"-- nothing but a comment", SqlTablePhase::PlanSql, "No statement"},
      {"SELECT * FROM missing", SqlTablePhase::PlanSql, "missing"},
      {"SELECT * FROM table_0", SqlTablePhase::PlanSql, "table_0"},
      {"SELEC 1", SqlTablePhase::PlanSql, "syntax error"},
      {"SELECT no_such_column FROM orders", SqlTablePhase::PlanSql, "no_such_column"},
      {"WITH d AS (DELETE FROM orders RETURNING *) SELECT * FROM d", SqlTablePhase::ValidateSql, "DML not supported"},
      {"SELECT * FROM (WITH d AS (INSERT INTO orders VALUES (3, 'c', 1.0) RETURNING *) SELECT * FROM d)",
       SqlTablePhase::ValidateSql, "DML not supported"},
      {"SELECT $1", SqlTablePhase::PlanSql, "parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto planned = plan_derived_sql(*con_, c.sql);
    if (!c.refused) {
      ASSERT_TRUE(planned.has_value()) << planned.error().display();
      continue;
    }
    ASSERT_FALSE(planned.has_value());
    const auto* sql_error = planned.error().get_if<CoreError::SqlTable>();
    ASSERT_NE(sql_error, nullptr);
    EXPECT_EQ(sql_error->phase, *c.refused) << sql_error->message;
    EXPECT_NE(sql_error->message.find(c.message_part), std::string::npos) << sql_error->message;
    // Classifying the message by itself must give the phase already stored in the error, so the
    // two cannot drift apart.
    EXPECT_EQ(classify_sql_table_error(sql_error->message), *c.refused);
    const std::string phase_text(report::display_text(*c.refused));
    // The error keeps the raw message; escaping happens when it is displayed, which is why the
    // expected text is built with escape_text.
    EXPECT_EQ(planned.error().display(),
              "SQL table error during " + phase_text + ": " + support::escape_text(sql_error->message));
  }
}

TEST_F(PlanningTest, PlannedQueryCarriesSchemaAndBecomesAViewUnderItsAlias) {
  // The closing semicolon is accepted and does not count as a second statement.
  auto planned = plan_derived_sql(*con_, "SELECT id, amount * 2 AS doubled FROM orders ORDER BY id;");
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  ASSERT_NE(planned->statement, nullptr);
  ASSERT_EQ(planned->schema->num_fields(), 2);
  EXPECT_EQ(planned->schema->field(0)->name(), "id");
  EXPECT_EQ(planned->schema->field(1)->name(), "doubled");
  // The integer literals of the view are 32-bit in DuckDB, and 10.5 is a DECIMAL literal, so
  // amount * 2 stays a decimal instead of turning into a double.
  EXPECT_TRUE(planned->schema->field(0)->type()->Equals(arrow::int32()));
  EXPECT_EQ(planned->schema->field(1)->type()->id(), arrow::Type::DECIMAL128);

  // Not in the catalog until it gets an alias.
  ASSERT_TRUE(create_derived_view(*con_, "Doubled", *planned).has_value());
  auto after = plan_derived_sql(*con_, "SELECT sum(doubled) AS s FROM DOUBLED");
  ASSERT_TRUE(after.has_value()) << after.error().display();
  // The sum is 10.5 * 2 + 3.0 * 2 = 27.0. The cast to VARCHAR makes the decimal appear as text
  // that can be searched for.
  auto rows = con_->Query("SELECT CAST(sum(doubled) AS VARCHAR) FROM doubled");
  ASSERT_FALSE(rows->HasError()) << rows->GetError();
  EXPECT_NE(rows->ToString().find("27.0"), std::string::npos) << rows->ToString();

  // The catalog refuses a second view of the same name, in any letter case.
  auto again = create_derived_view(*con_, "DOUBLED", *planned);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("already exists"), std::string::npos) << again.error();
}

TEST_F(PlanningTest, PlanningReadsNoRows) {
  // A query that fails only when it runs plans fine: planning executes nothing.
  auto planned = plan_derived_sql(*con_, "SELECT CAST(name AS INTEGER) FROM orders");
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  // Query takes ownership of the statement it is given, so a copy is run and the plan keeps its
  // own. Running it fails because the names 'a' and 'b' are not integers.
  auto rows = con_->Query(planned->statement->Copy());
  EXPECT_TRUE(rows->HasError());
}

}  // namespace
}  // namespace quorvel::orchestrator::derived
