#pragma once
// Which column of a Parquet file supplies each provider field (by Parquet field id, else by name)
// and how the read column is reshaped into the provider's type: kept, widened by a safe cast, or
// rebuilt around reshaped children (structs, lists, maps). Failures are plain messages; the reader
// wraps them into its file-read error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arrow {
class Array;
class DataType;
class Field;
class Schema;
}  // namespace arrow

namespace parquet::schema {
class Node;
}

namespace quorvel::delta::kernel {

struct FieldMatch;

struct FieldReshapePlan {
  enum class Kind { Keep, Cast, Struct, List, Map };
  Kind kind = Kind::Keep;
  std::shared_ptr<arrow::DataType> cast_to;                 // Cast
  std::vector<std::optional<FieldMatch>> children;          // Struct: one per provider child
  std::vector<FieldReshapePlan> nested;                     // List: {element}; Map: {key, value}
};

struct FieldMatch {
  FieldReshapePlan plan;
  std::size_t index = 0;  // position among the file's fields at that level
};

template <class T>
using MatchResult = std::expected<T, std::string>;

MatchResult<std::optional<std::int32_t>> parse_field_id_metadata(const arrow::Field& provider);

// Root level: candidates are the file's root nodes and its Arrow schema (same order).
MatchResult<std::optional<FieldMatch>> match_parquet_field_by_id(const arrow::Field& provider,
                                                                 const std::vector<const parquet::schema::Node*>& roots,
                                                                 const arrow::Schema& file_schema);

MatchResult<FieldReshapePlan> plan_field_reshape(const arrow::Field& provider, const arrow::Field& file,
                                                 const parquet::schema::Node& node, const std::string& path);

// One reshaped array per target field (absent matches become nulls of `rows` length).
MatchResult<std::vector<std::shared_ptr<arrow::Array>>> reshape_columns(
    const std::vector<std::shared_ptr<arrow::Array>>& source, std::int64_t rows,
    const std::vector<std::shared_ptr<arrow::Field>>& targets, const std::vector<std::optional<FieldMatch>>& matches);

MatchResult<std::shared_ptr<arrow::Array>> reshape_array(const std::shared_ptr<arrow::Array>& array,
                                                         const arrow::Field& target, const FieldReshapePlan& plan);

}  // namespace quorvel::delta::kernel
