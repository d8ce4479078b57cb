#pragma once
// Which of the engine's run-time filters (join and Top-N filters, offered to the scan as optional
// table filters) the scan keeps for dynamic partition pruning: those that test partition columns only.
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "query_engine/planning/filters/table_filters.hpp"

namespace quorvel::query_engine {

struct DeltaScanMetrics;

enum class DynamicFilterRefusal : std::uint8_t {
  NotDynamic, ReservedColumn, ColumnMismatch, NoColumns, DataColumnsOnly, MixedColumns
};

using ScanSchema = std::shared_ptr<const std::vector<ScanColumn>>;

struct DynamicPartitionPruner {
  std::vector<std::pair<std::uint64_t, std::string>> columns;  // partition columns tested, by index
  std::shared_ptr<const duckdb::Expression> filter;             // as offered, over chunk positions
  ScanSchema schema;                                            // the scan's output columns
};

struct FilterColumnRefs {
  std::set<std::pair<std::uint64_t, std::string>> refs;
  bool reserved = false;
  bool mismatch = false;
};

FilterColumnRefs collect_filter_column_refs(const duckdb::Expression& expr, const std::vector<ScanColumn>& schema);

std::expected<DynamicPartitionPruner, DynamicFilterRefusal> collect_dynamic_filter_columns(
    std::shared_ptr<const duckdb::Expression> filter, const ScanSchema& schema,
    const std::unordered_set<std::string>& partition_names);

// Runs the acceptance over every offered filter, in order, and counts received, accepted and
// unsupported filters into the scan's metrics. Returns the accepted pruners in offer order.
std::vector<DynamicPartitionPruner> accept_dynamic_filters(
    const std::vector<std::shared_ptr<const duckdb::Expression>>& offered, const ScanSchema& schema,
    const std::unordered_set<std::string>& partition_names, DeltaScanMetrics& metrics);

}  // namespace quorvel::query_engine
