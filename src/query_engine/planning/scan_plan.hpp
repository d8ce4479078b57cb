#pragma once
// Planning one Delta scan from what DuckDB hands the table function at global init: the column ids
// it wants (projection), the pushed table filters (classified for file skipping, required ones kept
// for exact row filtering) and the run-time filters (kept for dynamic partition pruning).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "query_engine/planning/dynamic_filters.hpp"
#include "query_engine/planning/filters/partition_pushdown.hpp"
#include "query_engine/planning/filters/table_filters.hpp"
#include "query_engine/planning/projection.hpp"
#include "report/core_error.hpp"

namespace arrow {
class Schema;
}
namespace duckdb {
class TableFilterSet;
}

namespace quorvel::query_engine {

struct DeltaScanMetrics;

// The scan's output columns for DuckDB's column ids; ids past the table's columns (row ids and other
// virtual columns) have no name and no Arrow type.
ScanSchema scan_columns(const std::vector<std::uint64_t>& column_ids, const std::vector<duckdb::LogicalType>& bind_types,
                        const arrow::Schema& table_schema);

// The projection list for the table columns among the column ids, in their order.
std::vector<std::uint64_t> table_projection(const std::vector<std::uint64_t>& column_ids, const arrow::Schema& table_schema);

struct ScanFilterPlan {
  ScanSchema columns;
  SplitTableFilters filters;
  PushedFilterClassification classification;      // of the required filters
  delta::kernel::ExprPtr scan_predicate;           // the classified Delta predicates, combined
  bool statistics_aware = false;                   // some pushed predicate tests data columns
  std::vector<DynamicPartitionPruner> pruners;     // accepted run-time filters
  std::vector<std::string> predicate_columns;      // partition then data columns of pushed predicates
};

// Never fails: a filter that cannot be pushed is still applied to rows, and an unusable run-time
// filter is only counted.
ScanFilterPlan plan_scan_filters(const duckdb::TableFilterSet* filters, ScanSchema columns,
                                 const arrow::Schema& table_schema, const std::unordered_set<std::string>& partition_names,
                                 report::ReaderBackend backend, DeltaScanMetrics& metrics);

// The Delta scan's column names: the projected names, then each pushed predicate's partition and data
// columns, every name once at its first place.
std::vector<std::string> delta_scan_column_names(const std::vector<std::string>& projected,
                                                 const PushedFilterClassification& classification);

}  // namespace quorvel::query_engine
