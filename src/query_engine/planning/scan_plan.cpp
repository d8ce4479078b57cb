/*
 * Prepares the column and filter side of a scan. scan_columns describes the chunk layout, and
 * plan_scan_filters uses it to rewrite DuckDB's filters over chunk positions. Required filters are
 * classified and combined into one Delta predicate, while optional ones go only to the dynamic
 * pruners. The plan keeps the required expressions as well as the predicate, since the predicate
 * may cover only part of them.
 */
#include "query_engine/planning/scan_plan.hpp"

#include <arrow/type.h>

#include <algorithm>
#include <duckdb/planner/expression/bound_reference_expression.hpp>

namespace quorvel::query_engine {

// Gives one entry per column id, in the same order, so that entry i describes chunk column i.
ScanSchema scan_columns(const std::vector<std::uint64_t>& column_ids, const std::vector<duckdb::LogicalType>& bind_types,
                        const arrow::Schema& table_schema) {
  auto out = std::make_shared<std::vector<ScanColumn>>();
  const auto fields = static_cast<std::uint64_t>(table_schema.num_fields());
  for (auto id : column_ids) {
    if (id < fields && id < bind_types.size()) {
      const auto& field = table_schema.field(static_cast<int>(id));
      out->push_back(ScanColumn{field->name(), bind_types[id], field->type()});
    } else {
      // Ids that are not table columns get a nameless BIGINT entry. Skipping them would shift the
      // positions of the columns after them.
      out->push_back(ScanColumn{"", duckdb::LogicalType::BIGINT, nullptr});
    }
  }
  return out;
}

// Drops the ids beyond the table's fields: with 3 fields, ids {2, 9, 0} give {2, 0}. Positions
// here can therefore differ from chunk positions.
std::vector<std::uint64_t> table_projection(const std::vector<std::uint64_t>& column_ids, const arrow::Schema& table_schema) {
  std::vector<std::uint64_t> out;
  const auto fields = static_cast<std::uint64_t>(table_schema.num_fields());
  for (auto id : column_ids) {
    if (id < fields) out.push_back(id);
  }
  return out;
}

ScanFilterPlan plan_scan_filters(const duckdb::TableFilterSet* filters, ScanSchema columns,
                                 const arrow::Schema& table_schema, const std::unordered_set<std::string>& partition_names,
                                 report::ReaderBackend backend, DeltaScanMetrics& metrics) {
  ScanFilterPlan plan;
  plan.columns = std::move(columns);
  if (filters) plan.filters = split_table_filters(*filters, *plan.columns);
  const auto& scan = *plan.columns;
  FilterContext ctx{table_schema, partition_names, [&scan](const duckdb::Expression& expr) -> std::optional<std::string> {
                      if (expr.GetExpressionClass() != duckdb::ExpressionClass::BOUND_REF) return std::nullopt;
                      // The index is a chunk position because split_table_filters has already
                      // rewritten the references. An empty name marks a virtual column, which has
                      // no table column to report.
                      auto index = expr.Cast<duckdb::BoundReferenceExpression>().Index();
                      if (index >= scan.size() || scan[index].name.empty()) return std::nullopt;
                      return scan[index].name;
                    }};
  std::vector<const duckdb::Expression*> required;
  // These are borrowed pointers; plan.filters keeps ownership.
  for (const auto& r : plan.filters.required) required.push_back(r.get());
  plan.classification = classify_filters(required, ctx, backend);
  plan.scan_predicate = combine_scan_predicates(collect_scan_predicates(plan.classification));
  for (const auto& a : plan.classification.analyses) {
    if (!a.predicate) continue;
    // One pushed predicate on a data column is enough to set this; predicates on partition columns
    // alone leave it false.
    plan.statistics_aware = plan.statistics_aware || a.predicate->references_data_columns;
  }
  // An empty projection leaves just the columns that the pushed predicates read.
  plan.predicate_columns = delta_scan_column_names({}, plan.classification);
  plan.pruners = accept_dynamic_filters(plan.filters.optional, plan.columns, partition_names, metrics);
  return plan;
}

// Appends predicate columns after the projected ones in order of first use, without repeats:
// projected {a} with a predicate on a and b gives {a, b}. Filters with no Delta predicate add
// nothing.
std::vector<std::string> delta_scan_column_names(const std::vector<std::string>& projected,
                                                 const PushedFilterClassification& classification) {
  std::vector<std::string> out = projected;
  auto add = [&](const std::string& name) {
    if (std::ranges::find(out, name) == out.end()) out.push_back(name);
  };
  for (const auto& a : classification.analyses) {
    if (!a.predicate) continue;
    for (const auto& name : a.columns.partition_columns) add(name);
    for (const auto& name : a.columns.data_columns) add(name);
  }
  return out;
}

}  // namespace quorvel::query_engine
