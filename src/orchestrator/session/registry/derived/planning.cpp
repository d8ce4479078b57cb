/*
 * Turns derived SQL text into a checked query and, later, into a view. Planning extracts the
 * statements, refuses all but a single SELECT, walks the parsed tree for data changes, then
 * prepares the statement so that the binder settles names, types and read-only status. Preparing
 * consumes the statement, so a copy is taken first, and the view is built from that copy. Failures
 * travel as values: checks made here name their phase directly, while engine messages get theirs
 * from their text. The parse-only path binds nothing and leaves the schema null.
 */
#include "orchestrator/session/registry/derived/planning.hpp"

#include <array>
#include <cstdint>
#include <format>
#include <optional>

#include <arrow/c/bridge.h>
#include <arrow/type.h>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/common/error_data.hpp>
#include <duckdb/parser/parsed_data/create_view_info.hpp>
#include <duckdb/parser/statement/create_statement.hpp>
#include <duckdb/parser/statement/select_statement.hpp>

#include "orchestrator/session/registry/derived/table_references.hpp"
#include "support/unicode_space.hpp"

namespace quorvel::orchestrator::derived {
namespace {

using report::CoreError;
using report::SqlTablePhase;

// Matched as plain substrings. The refusals written in this file contain these phrases too, so
// classifying their text again also gives ValidateSql; rewording one side alone breaks that
// agreement.
constexpr std::array<std::string_view, 4> kRefusalMarkers = {
    "DDL not supported", "DML not supported", "Statement not supported", "only supports a single SQL statement"};

CoreError sql_error(SqlTablePhase phase, std::string message) {
  return CoreError::SqlTable{phase, std::move(message)};
}

CoreError engine_error(std::string message) {
  // The phase is read before the message is moved. In a single call, the move could be evaluated
  // before the text is classified.
  const auto phase = classify_sql_table_error(message);
  return sql_error(phase, std::move(message));
}

enum class Refusal : std::uint8_t { None, Ddl, Dml, Other };

Refusal refusal_of(duckdb::StatementType type) noexcept {
  using T = duckdb::StatementType;
  switch (type) {
    case T::SELECT_STATEMENT:
      return Refusal::None;
    case T::CREATE_STATEMENT:
    case T::CREATE_FUNC_STATEMENT:
    case T::DROP_STATEMENT:
    case T::ALTER_STATEMENT:
      return Refusal::Ddl;
    case T::INSERT_STATEMENT:
    case T::UPDATE_STATEMENT:
    case T::DELETE_STATEMENT:
    case T::MERGE_INTO_STATEMENT:
    // COPY counts as a data change in both directions, also when it only writes query rows to a
    // file.
    case T::COPY_STATEMENT:
      return Refusal::Dml;
    // Kinds not listed are refused, for example SET or EXPLAIN, so a new DuckDB statement kind
    // stays refused until it gets a case here.
    default:
      return Refusal::Other;
  }
}

// Recognises a failed name lookup by the subtype DuckDB attaches to the error, not by its wording.
// A catalog error without that subtype gives false.
bool missing_entry(const duckdb::ErrorData& error) {
  if (error.Type() != duckdb::ExceptionType::CATALOG) return false;
  const auto& extra = error.ExtraInfo();
  const auto subtype = extra.find("error_subtype");
  return subtype != extra.end() && subtype->second == "MISSING_ENTRY";
}

// Narrower than the Dml refusal: COPY is left out, so it is refused without being bound.
bool plans_against_tables(duckdb::StatementType type) noexcept {
  using T = duckdb::StatementType;
  return type == T::INSERT_STATEMENT || type == T::UPDATE_STATEMENT || type == T::DELETE_STATEMENT ||
         type == T::MERGE_INTO_STATEMENT;
}

std::string refusal_message(Refusal refusal, duckdb::StatementType type) {
  const auto name = duckdb::StatementTypeToString(type);
  switch (refusal) {
    case Refusal::Ddl:
      return std::format("DDL not supported: derived SQL must be a query, not a {} statement", name);
    case Refusal::Dml:
      return std::format("DML not supported: derived SQL must be a query, not a {} statement", name);
    default:
      return std::format("Statement not supported: derived SQL must be a query, not a {} statement", name);
  }
}

// The schema of the rows as DuckDB's Arrow export will carry them.
std::expected<std::shared_ptr<arrow::Schema>, std::string> arrow_schema(duckdb::Connection& connection,
                                                                        duckdb::PreparedStatement& prepared) {
  duckdb::vector<std::string> names;
  for (const auto& name : prepared.GetNames()) names.push_back(name.GetIdentifierName());
  // Zeroed so that its release pointer is null until the converter fills it in.
  ArrowSchema exported{};
  try {
    auto properties = connection.context->GetClientProperties();
    duckdb::ArrowConverter::ToArrowSchema(&exported, prepared.GetTypes(), names, properties);
  } catch (const std::exception& e) {
    return std::unexpected(duckdb::ErrorData(e).Message());
  }
  auto imported = arrow::ImportSchema(&exported);  // releases `exported` in every case
  if (!imported.ok()) return std::unexpected(imported.status().ToString());
  return std::move(*imported);
}

}  // namespace

std::string_view trim_sql_text(std::string_view text) noexcept { return support::trim_white_space(text); }

report::SqlTablePhase classify_sql_table_error(std::string_view error_text) noexcept {
  for (const auto marker : kRefusalMarkers) {
    if (error_text.find(marker) != std::string_view::npos) return SqlTablePhase::ValidateSql;
  }
  return SqlTablePhase::PlanSql;
}

namespace {

// The order of the checks decides which error a caller sees: parse failure, statement count,
// statement kind, data change inside the query, binder failure, properties of the prepared
// statement, and parameters last.
std::expected<PlannedQuery, report::CoreError> plan_text(duckdb::Connection& connection, const std::string& text) {
  duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> statements;
  try {
    statements = connection.ExtractStatements(text);
  } catch (const std::exception& e) {
    return std::unexpected(engine_error(duckdb::ErrorData(e).Message()));
  }
  if (statements.empty()) {
    // DuckDB's own words for a text without a statement (";", a comment alone).
    auto prepared = connection.Prepare(text);
    // The fixed text covers a Prepare that reports no error, so a text without a statement is an
    // error either way.
    return std::unexpected(
        sql_error(SqlTablePhase::PlanSql, prepared->HasError() ? prepared->GetError() : "No statement to prepare!"));
  }
  // "SELECT 1; SELECT 2" gives two statements and stops here, while "SELECT 1;" gives one and goes
  // on.
  if (statements.size() > 1) {
    return std::unexpected(sql_error(
        SqlTablePhase::ValidateSql,
        std::format("derived SQL only supports a single SQL statement, the text holds {}", statements.size())));
  }
  auto statement = std::move(statements.front());
  const auto type = statement->type;
  if (const auto refusal = refusal_of(type); refusal != Refusal::None) {
    // A data change against a table that does not exist fails in planning first; only these
    // statement kinds are bound here, and binding executes nothing. Other binder refusals (a
    // registered table is a view, which takes no data) stay refusals of the statement kind.
    if (plans_against_tables(type)) {
      // The statement can be given away because both paths out of this branch return. A DELETE on
      // an unknown table ends as a PlanSql error with DuckDB's message; a DELETE on a registered
      // view falls through to the ValidateSql refusal.
      auto prepared = connection.Prepare(std::move(statement));
      if (prepared->HasError() && missing_entry(prepared->GetErrorObject())) {
        return std::unexpected(engine_error(prepared->GetError()));
      }
    }
    return std::unexpected(sql_error(SqlTablePhase::ValidateSql, refusal_message(refusal, type)));
  }

  // Copied now because Prepare takes ownership below. The cast holds because only SELECT_STATEMENT
  // gets past the refusal check.
  auto kept = duckdb::unique_ptr_cast<duckdb::SQLStatement, duckdb::SelectStatement>(statement->Copy());

  // A data change inside the query is refused as such, also where the binder refuses it for
  // another reason first (a view cannot take a DELETE).
  constexpr std::string_view kDataModifying =
      "DML not supported: derived SQL must not modify data (a data-modifying common table expression or "
      "subquery is refused)";
  // The walk gives up with false at the first table reference it cannot classify, so false is no
  // proof that nothing is modified. The property check after Prepare is needed as well.
  if (holds_data_modifying_query(*statement)) {
    return std::unexpected(sql_error(SqlTablePhase::ValidateSql, std::string(kDataModifying)));
  }
  auto prepared = connection.Prepare(std::move(statement));
  if (prepared->HasError()) return std::unexpected(engine_error(prepared->GetError()));
  const auto& properties = prepared->GetStatementProperties();
  // Judges the bound statement instead of the tree: it must be read-only, still a SELECT, and
  // return rows.
  if (!properties.IsReadOnly() || prepared->GetStatementType() != duckdb::StatementType::SELECT_STATEMENT ||
      properties.return_type != duckdb::StatementReturnType::QUERY_RESULT) {
    return std::unexpected(sql_error(SqlTablePhase::ValidateSql, std::string(kDataModifying)));
  }
  // A text such as "SELECT $1" has one parameter, and a view has no place to supply its value.
  if (properties.parameter_count > 0) {
    return std::unexpected(sql_error(SqlTablePhase::PlanSql, "derived SQL cannot take prepared-statement parameters"));
  }

  auto schema = arrow_schema(connection, *prepared);
  if (!schema) return std::unexpected(sql_error(SqlTablePhase::PlanSql, std::move(schema.error())));
  return PlannedQuery{std::shared_ptr<const duckdb::SelectStatement>(std::move(kept)), std::move(*schema)};
}

}  // namespace

std::expected<PlannedQuery, report::CoreError> plan_derived_sql(duckdb::Connection& connection,
                                                               std::string_view sql_text) {
  // DuckDB reports most failures as values; anything it throws is an engine failure as well.
  try {
    return plan_text(connection, std::string(sql_text));
  } catch (const std::exception& e) {
    return std::unexpected(engine_error(duckdb::ErrorData(e).Message()));
  }
}

std::expected<PlannedQuery, std::string> parse_planned_sql(duckdb::Connection& connection, std::string_view sql_text) {
  try {
    auto statements = connection.ExtractStatements(std::string(sql_text));
    // The count is tested first, so front() is not reached on an empty list.
    if (statements.size() != 1 || statements.front()->type != duckdb::StatementType::SELECT_STATEMENT) {
      return std::unexpected(std::string("the derived query is no longer one SELECT statement"));
    }
    return PlannedQuery{duckdb::unique_ptr_cast<duckdb::SQLStatement, duckdb::SelectStatement>(std::move(statements.front())),
                        nullptr};
  } catch (const std::exception& e) {
    return std::unexpected(duckdb::ErrorData(e).Message());
  }
}

std::expected<void, std::string> create_derived_view(duckdb::Connection& connection, std::string_view name,
                                                     const PlannedQuery& query) {
  try {
    std::string key(name);
    // Folds only A to Z, so "Sales" becomes "sales" and the bytes of non-ASCII letters stay as
    // they are, whatever the locale.
    for (auto& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto info = duckdb::make_uniq<duckdb::CreateViewInfo>(duckdb::QualifiedName(duckdb::Identifier(key)));
    // CREATE VIEW takes ownership of its query, while the planned statement is shared and const.
    // The copy leaves the caller's query usable, also when the creation fails.
    info->query = duckdb::unique_ptr_cast<duckdb::SQLStatement, duckdb::SelectStatement>(query.statement->Copy());
    // An existing entry of the same name makes the call fail and is not replaced.
    info->on_conflict = duckdb::OnCreateConflict::ERROR_ON_CONFLICT;
    auto create = duckdb::make_uniq<duckdb::CreateStatement>();
    create->info = std::move(info);
    // The statement is handed over as an object, not as text, so the name needs no quoting and the
    // query is not parsed again.
    auto result = connection.Query(std::move(create));
    if (result->HasError()) return std::unexpected(result->GetError());
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(duckdb::ErrorData(e).Message());
  }
}

}  // namespace quorvel::orchestrator::derived
