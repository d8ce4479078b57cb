#pragma once
// Testing one data file against the accepted run-time filters before it is read: the file's
// partition values become one row, and the filter's current form is evaluated on it by DuckDB.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query_engine/execution/scheduling.hpp"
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

// The pruner as the partition tasks test it before each file (their per-file rule counts the
// outcomes). The context is the query's: a pruner is only tested while its query runs, because a
// join's run-time filter lives in the join's state.
class DuckDbDynamicFileFilter final : public DynamicFileFilter {
 public:
  DuckDbDynamicFileFilter(DynamicPartitionPruner pruner, duckdb::ClientContext& context)
      : pruner_(std::move(pruner)), context_(context) {}
  int prune_file(const FileTask& task) const override;
  const DynamicPartitionPruner& pruner() const noexcept { return pruner_; }

 private:
  DynamicPartitionPruner pruner_;
  duckdb::ClientContext& context_;
};

DynamicFilters dynamic_file_filters(std::vector<DynamicPartitionPruner> pruners, duckdb::ClientContext& context);

}  // namespace quorvel::query_engine
