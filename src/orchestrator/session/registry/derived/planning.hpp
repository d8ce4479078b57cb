#pragma once
// Planning of derived SQL on the session's DuckDB: exactly one statement, a query, read-only once
// prepared (a data-modifying CTE parses as a SELECT). Planning reads no rows; the planned query is
// kept as its parsed statement and becomes a view only when the table gets an alias.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "report/core_error.hpp"

namespace duckdb {
class Connection;
class SelectStatement;
}  // namespace duckdb

namespace arrow {
class Schema;
}

namespace quorvel::orchestrator::derived {

// A planned query: the one accepted statement, parsed, and the schema of its rows as DuckDB hands
// them out in Arrow form (every field nullable). Whatever runs the query runs this statement: a text
// cut out of the original again by the parser's positions can miss or split words (a leading comment).
struct PlannedQuery {
  std::shared_ptr<const duckdb::SelectStatement> statement;
  std::shared_ptr<arrow::Schema> schema;
};

// Every leading and trailing Unicode White_Space character removed.
std::string_view trim_sql_text(std::string_view text) noexcept;

// ValidateSql when the text holds one of the refusal markers ("DDL not supported", "DML not
// supported", "Statement not supported", "only supports a single SQL statement"), else PlanSql.
report::SqlTablePhase classify_sql_table_error(std::string_view error_text) noexcept;

// Plans trimmed, non-empty SQL text. Refusals and engine failures are CoreError::SqlTable with the
// phase of classify_sql_table_error.
std::expected<PlannedQuery, report::CoreError> plan_derived_sql(duckdb::Connection& connection,
                                                               std::string_view sql_text);

// The query of SQL text planning accepted before, parsed again but not planned (DuckDB's planner may
// take seconds, and the text is already known to plan): the statement without a schema. Fails with
// DuckDB's error text, or when the text no longer holds one SELECT statement.
std::expected<PlannedQuery, std::string> parse_planned_sql(duckdb::Connection& connection, std::string_view sql_text);

// Creates the view `name` (in the default schema, read as an unquoted identifier) over a planned
// query. Fails with DuckDB's error text.
std::expected<void, std::string> create_derived_view(duckdb::Connection& connection, std::string_view name,
                                                     const PlannedQuery& query);

}  // namespace quorvel::orchestrator::derived
