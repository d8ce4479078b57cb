#pragma once
// What source registration needs of the engine's catalog, by role. The session's engine context is
// the implementation; tests wrap it to make the engine refuse a table.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::query_engine {

class DeltaTableProvider;

class EngineCatalog {
 public:
  virtual ~EngineCatalog() = default;
  virtual std::optional<std::string> default_catalog_name() const = 0;
  virtual std::optional<std::string> default_schema_name() const = 0;
  // Names of the schema's tables and views as the engine lists them; empty when either is missing.
  virtual std::vector<std::string> table_names(const std::string& catalog, const std::string& schema) const = 0;
  // Makes the provider a table of the default schema under `name`; the error is the engine's text.
  virtual std::expected<void, std::string> register_table(const std::string& name,
                                                          std::shared_ptr<const DeltaTableProvider> provider) = 0;
  // Removes the table; a missing table is no error.
  virtual void deregister_table(const std::string& name) = 0;
  // The provider registered under the name (names compare ASCII case-insensitively), if any.
  virtual std::shared_ptr<const DeltaTableProvider> find_provider(const std::string& name) const = 0;
};

}  // namespace quorvel::query_engine
