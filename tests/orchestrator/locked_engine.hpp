#pragma once
// A DuckDB locked down as every session's database is: no external access, no extension
// installs or loads, then the configuration locked.
#include <memory>
#include <string>

#include <duckdb.hpp>

namespace quorvel::test {

inline std::unique_ptr<duckdb::DuckDB> open_locked_down_database() {
  duckdb::DBConfig config;
  const auto set = [&](const char* name, bool value) {
    config.SetOptionByName(duckdb::Identifier(name), duckdb::Value::BOOLEAN(value));
  };
  set("enable_external_access", false);
  set("autoinstall_known_extensions", false);
  set("autoload_known_extensions", false);
  set("allow_community_extensions", false);
  set("lock_configuration", true);
  return std::make_unique<duckdb::DuckDB>(nullptr, &config);
}

// Runs setup SQL of the test itself (not derived SQL); fails the test on an error.
inline void run_setup(duckdb::Connection& connection, const std::string& sql) {
  auto result = connection.Query(sql);
  if (result->HasError()) throw std::runtime_error(sql + ": " + result->GetError());
}

}  // namespace quorvel::test
