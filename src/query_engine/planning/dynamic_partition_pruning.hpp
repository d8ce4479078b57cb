#pragma once
// Testing one data file against the accepted run-time filters before it is read: the file's
// partition values become one row, and the filter's current form is evaluated on it by DuckDB.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query_engine/planning/dynamic_filters.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace arrow {
class DataType;
class Scalar;
}  // namespace arrow
namespace duckdb {
class ClientContext;
class Value;
}  // namespace duckdb

namespace quorvel::query_engine {

enum class PruneOutcome : std::uint8_t {
  Matched, NullResult, Unmatched, ColumnMismatch, MissingValue, ValueParseFailed, NoSnapshot, UnsupportedType,
  EvaluationFailed, NotBoolean
};
enum class PruneGroup : std::uint8_t { Neutral, Prune, MissingMetadata, UnsupportedExpression };
PruneGroup prune_group(PruneOutcome outcome) noexcept;

// A file's partition values by logical column name, as the log records them (absent text = null).
using PartitionValues = std::map<std::string, std::optional<std::string>>;

// The Delta partition type of an Arrow column type; none for types partition values cannot have.
delta::kernel::DataTypePtr delta_partition_type(const arrow::DataType& type);

PruneOutcome prune_file_by_dynamic_partitions(const DynamicPartitionPruner& pruner, const PartitionValues* values,
                                              duckdb::ClientContext& context);

// The per-file decision over all pruners, counted into the scan's metrics. True: read the file.
bool keep_file_after_dynamic_pruning(const std::vector<DynamicPartitionPruner>& pruners, const PartitionValues* values,
                                     duckdb::ClientContext& context, DeltaScanMetrics& metrics);

}  // namespace quorvel::query_engine
