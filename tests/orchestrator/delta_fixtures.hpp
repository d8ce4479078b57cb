#pragma once
// Shared Delta tables and what their own logs say about them, read independently of the code under test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <duckdb.hpp>
#include <nlohmann/json.hpp>

namespace quorvel::testing {

inline std::string delta_table(const std::string& relative) { return std::string(QV_SHARED_DIR) + "/delta-tables/" + relative; }

// "<20 digits>.json" (other files in a log, such as "._<name>" copies, are not commits).
inline bool is_commit_file(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  return name.size() == 25 && name.ends_with(".json") &&
         std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; });
}

// DuckDB's name for a Delta type of the schemaString (the types these tests' tables use).
inline std::string duckdb_type_of(const nlohmann::json& type) {
  if (type.is_string()) {
    const auto t = type.get<std::string>();
    if (t == "boolean") return "BOOLEAN";
    if (t == "byte") return "TINYINT";
    if (t == "short") return "SMALLINT";
    if (t == "integer") return "INTEGER";
    if (t == "long") return "BIGINT";
    if (t == "float") return "FLOAT";
    if (t == "double") return "DOUBLE";
    if (t == "string") return "VARCHAR";
    if (t == "binary") return "BLOB";
    if (t == "date") return "DATE";
    if (t == "timestamp") return "TIMESTAMP WITH TIME ZONE";
    if (t == "timestamp_ntz") return "TIMESTAMP";
    if (t == "void") return "\"NULL\"";
    if (t.starts_with("decimal(")) {
      std::string inner = t.substr(8, t.size() - 9);
      std::erase(inner, ' ');
      return "DECIMAL(" + inner + ")";
    }
    return "?" + t;
  }
  const auto kind = type.at("type").get<std::string>();
  if (kind == "array") return duckdb_type_of(type.at("elementType")) + "[]";
  if (kind == "map") return "MAP(" + duckdb_type_of(type.at("keyType")) + ", " + duckdb_type_of(type.at("valueType")) + ")";
  std::string out = "STRUCT(";
  bool first = true;
  for (const auto& f : type.at("fields")) {
    if (!first) out += ", ";
    first = false;
    const auto name = f.at("name").get<std::string>();
    const bool plain = std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    out += (plain ? name : "\"" + name + "\"") + " " + duckdb_type_of(f.at("type"));
  }
  return out + ")";
}

// Every action of a table whose log holds only JSON commits, in commit order.
template <class F>
void for_each_log_action(const std::string& table, F&& visit) {
  std::vector<std::filesystem::path> commits;
  for (const auto& entry : std::filesystem::directory_iterator(table + "/_delta_log")) {
    if (is_commit_file(entry.path())) commits.push_back(entry.path());
  }
  std::sort(commits.begin(), commits.end());
  for (const auto& path : commits) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) visit(nlohmann::json::parse(line));
    }
  }
}

// The newest metaData of a table whose log holds only JSON commits: (column name, DuckDB type) pairs.
inline std::vector<std::pair<std::string, std::string>> log_columns(const std::string& table) {
  std::string schema_string;
  for_each_log_action(table, [&](const nlohmann::json& action) {
    const auto meta = action.find("metaData");
    if (meta == action.end()) return;
    const auto schema = meta->find("schemaString");
    if (schema != meta->end() && schema->is_string()) schema_string = schema->get<std::string>();
  });
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : nlohmann::json::parse(schema_string).at("fields")) {
    out.emplace_back(f.at("name").get<std::string>(), duckdb_type_of(f.at("type")));
  }
  return out;
}

// The columns of `SELECT * FROM <from> LIMIT 0` as the engine reports them.
inline std::vector<std::pair<std::string, std::string>> engine_columns(duckdb::DuckDB& db, const std::string& from,
                                                                       std::string* error = nullptr) {
  duckdb::Connection connection(db);
  auto result = connection.Query("SELECT * FROM " + from + " LIMIT 0");
  std::vector<std::pair<std::string, std::string>> out;
  if (result->HasError()) {
    if (error != nullptr) *error = result->GetError();
    return out;
  }
  const auto& names = result->GetNames();
  const auto& types = result->GetTypes();
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.emplace_back(names[i].GetIdentifierName(), types[i].ToString());
  }
  return out;
}

// Names of the engine's views in its default schema, sorted.
inline std::vector<std::string> engine_views(duckdb::DuckDB& db) {
  duckdb::Connection connection(db);
  auto result = connection.Query("SELECT view_name FROM duckdb_views() WHERE NOT internal ORDER BY view_name");
  std::vector<std::string> out;
  while (auto chunk = result->Fetch()) {
    for (duckdb::idx_t r = 0; r < chunk->size(); ++r) out.push_back(chunk->GetValue(0, r).ToString());
  }
  return out;
}

}  // namespace quorvel::testing
