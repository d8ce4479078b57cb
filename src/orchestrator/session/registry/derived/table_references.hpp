#pragma once
// Collects the table references and CTE names of one parsed DuckDB statement. A reference that
// falls inside the scope of a CTE of that name (DuckDB binds names case-insensitively, quoted or
// not) is a CTE reference and is left out. Whatever the walker cannot classify as "reads these
// named tables and nothing else" fails collection, so lineage becomes incomplete, never "not used".
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace duckdb {
class SQLStatement;
}

namespace quorvel::orchestrator::derived {

struct TableReference {
  // One to three parts as DuckDB parsed them (used for matching, case-insensitively).
  std::vector<std::string> parts;
  // The same parts normalised: unquoted identifiers lower-cased, quoted ones as written.
  std::vector<std::string> normalised;
  std::string text() const;  // normalised parts joined with "."
};

struct CollectedReferences {
  std::vector<TableReference> relations;
  std::vector<std::string> cte_names;  // normalised, in order of definition (may repeat)
};

// `text` is the SQL the statement was parsed from: quoting is recovered from its tokens.
std::expected<CollectedReferences, std::string> collect_table_references(duckdb::SQLStatement& statement,
                                                                         std::string_view text);

// Whether a query holds a data-modifying query anywhere (a CTE or subquery with INSERT, UPDATE,
// DELETE, MERGE or COPY), whatever the binder later says about it.
bool holds_data_modifying_query(duckdb::SQLStatement& statement);

}  // namespace quorvel::orchestrator::derived
