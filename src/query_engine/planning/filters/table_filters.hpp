#pragma once
// DuckDB's pushed table filters as the scan sees them. With filter pushdown on, DuckDB removes every
// pushed filter from its own plan, so the scan applies each required one to its output with DuckDB's
// expression evaluation (its NULL, NaN and collation rules). Optional filters (run-time filters from
// joins and Top-N) may be ignored; they only serve pruning.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <duckdb.hpp>

namespace arrow {
class DataType;
}
namespace duckdb {
class ExpressionExecutor;
class TableFilterSet;
}  // namespace duckdb

namespace quorvel::query_engine {

// One column the scan produces, in DuckDB's column-id order (the chunk position is the index).
struct ScanColumn {
  std::string name;                          // the table column's name; empty for a virtual column
  duckdb::LogicalType type;                  // as DuckDB sees it
  std::shared_ptr<arrow::DataType> arrow_type;  // the provider schema's type; null for a virtual column
};

struct SplitTableFilters {
  // Required filters over chunk positions (BoundReference index = position in the scan's columns).
  std::vector<std::shared_ptr<const duckdb::Expression>> required;
  // Optional run-time filters over chunk positions, in the engine's order.
  std::vector<std::shared_ptr<const duckdb::Expression>> optional;
};

// The filter set rewritten over chunk positions and split into required and optional filters.
SplitTableFilters split_table_filters(const duckdb::TableFilterSet& filters, const std::vector<ScanColumn>& columns);

// True when the expression is a run-time filter of the engine or holds one below its root.
bool contains_runtime_filter(const duckdb::Expression& expr);

// Applies the required filters to chunks. One per thread: DuckDB's executor keeps per-call state.
class ExactRowFilter {
 public:
  ExactRowFilter(duckdb::ClientContext& context, const std::vector<std::shared_ptr<const duckdb::Expression>>& required);
  ~ExactRowFilter();
  ExactRowFilter(const ExactRowFilter&) = delete;
  ExactRowFilter& operator=(const ExactRowFilter&) = delete;

  bool empty() const noexcept { return !executor_; }
  // Keeps the rows of `chunk` for which every required filter is true (slicing it in place) and
  // returns how many remain.
  duckdb::idx_t apply(duckdb::DataChunk& chunk);

 private:
  duckdb::unique_ptr<duckdb::Expression> conjunction_;
  std::unique_ptr<duckdb::ExpressionExecutor> executor_;
  duckdb::SelectionVector selection_;
};

}  // namespace quorvel::query_engine
