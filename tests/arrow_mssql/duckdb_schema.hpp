#pragma once
// The Arrow schema DuckDB's Arrow export gives a query's result, for planning tests on real schemas.
#include <memory>
#include <string>
#include <vector>

#include <arrow/c/bridge.h>
#include <arrow/type.h>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>

namespace quorvel::arrow_mssql::test {

// `settings` are SET statements run first (e.g. "SET produce_arrow_string_view = true").
inline std::shared_ptr<arrow::Schema> duckdb_arrow_schema(const std::string& query,
                                                          const std::vector<std::string>& settings = {}) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection conn(db);
  for (const auto& s : settings) {
    auto r = conn.Query(s);
    if (r->HasError()) throw std::runtime_error(r->GetError());
  }
  auto result = conn.Query(query);
  if (result->HasError()) throw std::runtime_error(result->GetError());
  ArrowSchema c_schema;
  auto props = conn.context->GetClientProperties();
  duckdb::vector<std::string> names;
  for (const auto& n : result->GetNames()) names.push_back(n.GetIdentifierName());
  duckdb::ArrowConverter::ToArrowSchema(&c_schema, result->GetTypes(), names, props);
  auto imported = arrow::ImportSchema(&c_schema);
  if (!imported.ok()) throw std::runtime_error(imported.status().ToString());
  return *imported;
}

}  // namespace quorvel::arrow_mssql::test
