/*
 * Sorts out which offered filters can be tested on partition values alone. Each filter is walked
 * as an expression tree, the columns it refers to are gathered as index and name pairs, and those
 * names are split into partition and data columns. A filter passes when it holds a run-time filter
 * and touches partition columns only; the first check that fails gives the refusal. Accepted
 * filters become pruners that share ownership of the expression and the schema.
 */
#include "query_engine/planning/dynamic_filters.hpp"

#include <duckdb/planner/expression/bound_reference_expression.hpp>
#include <duckdb/planner/expression_iterator.hpp>

#include "query_engine/execution/scan_metrics.hpp"

namespace quorvel::query_engine {
namespace {

void walk(const duckdb::Expression& expr, const std::vector<ScanColumn>& schema, FilterColumnRefs& out) {
  if (expr.GetExpressionClass() == duckdb::ExpressionClass::BOUND_REF) {
    const auto index = expr.Cast<duckdb::BoundReferenceExpression>().Index();
    // The index is tested before the lookup, so a reference past the schema sets the flag instead
    // of reading out of bounds. The walk goes on after either flag, so both can be set.
    if (index >= schema.size() || schema[index].name.empty()) {
      out.mismatch = true;
    } else if (schema[index].name.starts_with("__quorvel_")) {
      out.reserved = true;
    } else {
      out.refs.emplace(index, schema[index].name);
    }
    return;
  }
  if (expr.GetExpressionClass() == duckdb::ExpressionClass::BOUND_COLUMN_REF) {
    out.mismatch = true;  // a scan filter refers to chunk positions only
    return;
  }
  duckdb::ExpressionIterator::EnumerateChildren(expr, [&](const duckdb::Expression& child) { walk(child, schema, out); });
}

}  // namespace

FilterColumnRefs collect_filter_column_refs(const duckdb::Expression& expr, const std::vector<ScanColumn>& schema) {
  FilterColumnRefs out;
  walk(expr, schema, out);
  return out;
}

std::expected<DynamicPartitionPruner, DynamicFilterRefusal> collect_dynamic_filter_columns(
    std::shared_ptr<const duckdb::Expression> filter, const ScanSchema& schema,
    const std::unordered_set<std::string>& partition_names) {
  if (!contains_runtime_filter(*filter)) return std::unexpected(DynamicFilterRefusal::NotDynamic);
  auto refs = collect_filter_column_refs(*filter, *schema);
  if (refs.reserved) return std::unexpected(DynamicFilterRefusal::ReservedColumn);
  if (refs.mismatch) return std::unexpected(DynamicFilterRefusal::ColumnMismatch);
  if (refs.refs.empty()) return std::unexpected(DynamicFilterRefusal::NoColumns);
  DynamicPartitionPruner pruner;
  bool other = false;
  // With partition column day and data column id, a filter on day passes, one on id gives
  // DataColumnsOnly, and one on both gives MixedColumns.
  for (const auto& ref : refs.refs) {
    if (partition_names.contains(ref.second)) pruner.columns.push_back(ref);
    else other = true;
  }
  if (pruner.columns.empty()) return std::unexpected(other ? DynamicFilterRefusal::DataColumnsOnly : DynamicFilterRefusal::NoColumns);
  if (other) return std::unexpected(DynamicFilterRefusal::MixedColumns);
  pruner.filter = std::move(filter);
  pruner.schema = schema;
  return pruner;
}

std::vector<DynamicPartitionPruner> accept_dynamic_filters(
    const std::vector<std::shared_ptr<const duckdb::Expression>>& offered, const ScanSchema& schema,
    const std::unordered_set<std::string>& partition_names, DeltaScanMetrics& metrics) {
  std::vector<DynamicPartitionPruner> accepted;
  for (const auto& filter : offered) {
    if (auto pruner = collect_dynamic_filter_columns(filter, schema, partition_names)) accepted.push_back(std::move(*pruner));
  }
  metrics.dynamic_filters_received.add(offered.size());
  metrics.dynamic_filters_accepted.add(accepted.size());
  // Refusal reasons are dropped here; only their number is kept, so accepted plus unsupported
  // equals received.
  metrics.dynamic_filters_unsupported.add(offered.size() - accepted.size());
  return accepted;
}

}  // namespace quorvel::query_engine
