/*
 * Checks the engine's column list against the table schema and builds the schema the scan
 * produces. Names and fields follow the order of the list, not of the table: for columns a, b, c
 * the list {2, 0} gives c, a. The first bad index ends the work with an error that names the
 * source and table.
 */
#include "query_engine/planning/projection.hpp"

#include <arrow/type.h>

#include <format>
#include <unordered_set>

namespace quorvel::query_engine {

report::CoreError projection_error(std::string source_name, std::string table_uri, std::string reason) {
  return report::CoreError(
      report::CoreError::DeltaScanProjection{std::move(source_name), std::move(table_uri), std::move(reason)});
}

std::expected<ScanProjection, report::CoreError> project_schema(const std::string& source_name,
                                                                const std::string& table_uri,
                                                                const std::shared_ptr<arrow::Schema>& schema,
                                                                const std::optional<std::vector<std::uint64_t>>& projection) {
  // No list means every column, whereas a list that is present but empty goes on and gives a
  // schema without fields.
  if (!projection) return ScanProjection{std::nullopt, std::nullopt, schema};
  std::unordered_set<std::uint64_t> seen;
  for (auto index : *projection) {
    if (!seen.insert(index).second) {
      return std::unexpected(projection_error(source_name, table_uri, std::format("projection index {} is duplicated", index)));
    }
  }
  const auto field_count = static_cast<std::uint64_t>(schema->num_fields());
  std::vector<std::string> names;
  std::vector<int> indices;
  names.reserve(projection->size());
  indices.reserve(projection->size());
  for (auto index : *projection) {
    // Must come before the casts to int below: an index under the field count is known to fit.
    if (index >= field_count) {
      return std::unexpected(projection_error(
          source_name, table_uri,
          std::format("projection index {} is out of bounds for schema with {} fields", index, field_count)));
    }
    names.push_back(schema->field(static_cast<int>(index))->name());
    indices.push_back(static_cast<int>(index));
  }
  arrow::FieldVector fields;
  fields.reserve(indices.size());
  for (int i : indices) fields.push_back(schema->field(i));
  // The table's schema metadata is carried over to the projected schema.
  return ScanProjection{projection, std::move(names), arrow::schema(std::move(fields), schema->metadata())};
}

}  // namespace quorvel::query_engine
