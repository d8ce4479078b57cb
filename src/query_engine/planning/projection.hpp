#pragma once
// The columns a scan produces: the engine's projection list checked against the table schema.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/core_error.hpp"

namespace arrow {
class Schema;
}

namespace quorvel::query_engine {

struct ScanProjection {
  std::optional<std::vector<std::uint64_t>> indexes;     // absent: every column, in schema order
  std::optional<std::vector<std::string>> column_names;  // names at `indexes`, in projection order
  std::shared_ptr<arrow::Schema> projected_schema;       // the given schema itself without a projection
};

report::CoreError projection_error(std::string source_name, std::string table_uri, std::string reason);

// Duplicates are looked for over the whole list before any bound is checked, so a list with both
// reports the duplicate.
std::expected<ScanProjection, report::CoreError> project_schema(const std::string& source_name,
                                                                const std::string& table_uri,
                                                                const std::shared_ptr<arrow::Schema>& schema,
                                                                const std::optional<std::vector<std::uint64_t>>& projection);

}  // namespace quorvel::query_engine
