/*
 * Turns DuckDB's pushed filter set into bound expressions over chunk positions and runs the
 * required ones on the scan's output. split_table_filters builds one expression per filter, points
 * its references at chunk positions, breaks ANDs apart and sorts the pieces into required and
 * optional. ExactRowFilter joins required pieces back into one AND and slices each chunk to the
 * rows that pass. The references must therefore match the column order of the chunks given to
 * apply.
 */
#include "query_engine/planning/filters/table_filters.hpp"

#include <functional>

#include <duckdb/execution/expression_executor.hpp>
#include <duckdb/planner/expression/bound_conjunction_expression.hpp>
#include <duckdb/planner/expression/bound_reference_expression.hpp>
#include <duckdb/planner/expression_iterator.hpp>
#include <duckdb/planner/filter/expression_filter.hpp>
#include <duckdb/planner/table_filter_set.hpp>

namespace quorvel::query_engine {
namespace {

// Function names looked up anywhere in an expression by contains_runtime_filter; one match is
// enough.
constexpr const char* kRuntimeFilterFunctions[] = {
    "__internal_tablefilter_optional", "__internal_tablefilter_selectivity_optional",
    "__internal_tablefilter_dynamic", "__internal_tablefilter_bloom_filter", "__internal_tablefilter_prefix_range"};

// Multi-column filters number their references; map them to chunk positions.
void remap_references(duckdb::Expression& expr, const duckdb::vector<duckdb::ProjectionIndex>& positions) {
  if (expr.GetExpressionClass() == duckdb::ExpressionClass::BOUND_REF) {
    auto& ref = expr.Cast<duckdb::BoundReferenceExpression>();
    // Edits the reference in place: with positions {4, 7}, reference 1 becomes 7. An index outside
    // the list is left as it is.
    if (ref.Index() < positions.size()) ref.IndexMutable() = positions[ref.Index()].GetIndex();
    return;
  }
  duckdb::ExpressionIterator::EnumerateChildren(expr, [&](duckdb::Expression& child) { remap_references(child, positions); });
}

std::shared_ptr<const duckdb::Expression> shared(duckdb::unique_ptr<duckdb::Expression> expr) {
  return std::shared_ptr<const duckdb::Expression>(expr.release());
}

}  // namespace

bool contains_runtime_filter(const duckdb::Expression& expr) {
  for (const char* name : kRuntimeFilterFunctions) {
    if (duckdb::ExpressionFilter::ContainsInternalFunction(expr, name)) return true;
  }
  return false;
}

SplitTableFilters split_table_filters(const duckdb::TableFilterSet& filters, const std::vector<ScanColumn>& columns) {
  SplitTableFilters out;
  // DuckDB joins a column's WHERE filter and its run-time filters into one AND: the conjuncts are
  // split so that the required part is classified on its own and the run-time part prunes.
  std::function<void(duckdb::unique_ptr<duckdb::Expression>)> split = [&](duckdb::unique_ptr<duckdb::Expression> expr) {
    // Tested before the AND case, so an optional AND goes to the optional list whole. Splitting it
    // first could turn its children into required filters.
    if (duckdb::ExpressionFilter::IsOptionalExpression(*expr)) {
      out.optional.push_back(shared(std::move(expr)));
    } else if (expr->GetExpressionType() == duckdb::ExpressionType::CONJUNCTION_AND) {
      // Recursion flattens nested ANDs: a AND (b AND optional c) gives required a, b and optional
      // c.
      for (auto& child : expr->Cast<duckdb::BoundConjunctionExpression>().GetChildrenMutable()) split(std::move(child));
    } else {
      out.required.push_back(shared(std::move(expr)));
    }
  };
  auto place = [&](const duckdb::TableFilter&, duckdb::unique_ptr<duckdb::Expression> expr) { split(std::move(expr)); };
  for (const auto& entry : filters) {
    const auto position = entry.GetIndex().GetIndex();
    const auto& type = position < columns.size() ? columns[position].type : duckdb::LogicalType::SQLNULL;
    duckdb::BoundReferenceExpression column(type, position);
    place(entry.Filter(), entry.Filter().ToExpression(column));
  }
  for (const auto& filter : filters.GetMultiColumnFilters()) {
    const auto& expression_filter = duckdb::ExpressionFilter::GetExpressionFilter(*filter, "delta scan");
    // The filter set is const and remapping writes into the expression, so the work is done on a
    // copy.
    auto expr = expression_filter.expr->Copy();
    remap_references(*expr, expression_filter.column_indexes);
    place(*filter, std::move(expr));
  }
  return out;
}

ExactRowFilter::ExactRowFilter(duckdb::ClientContext& context,
                               const std::vector<std::shared_ptr<const duckdb::Expression>>& required)
    : selection_(STANDARD_VECTOR_SIZE) {
  // With no required filter the executor stays null, which makes empty() true and lets apply pass
  // chunks through untouched.
  if (required.empty()) return;
  if (required.size() == 1) {
    conjunction_ = required.front()->Copy();
  } else {
    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> parts;
    for (const auto& r : required) parts.push_back(r->Copy());
    conjunction_ = duckdb::BoundConjunctionExpression::Create(duckdb::ExpressionType::CONJUNCTION_AND, std::move(parts));
  }
  // The executor refers to the expression in conjunction_ without owning it. conjunction_ is
  // declared first in the class so that it is destroyed last.
  executor_ = std::make_unique<duckdb::ExpressionExecutor>(context, *conjunction_);
}

ExactRowFilter::~ExactRowFilter() = default;

duckdb::idx_t ExactRowFilter::apply(duckdb::DataChunk& chunk) {
  if (!executor_ || chunk.size() == 0) return chunk.size();
  const auto kept = executor_->SelectExpression(chunk, selection_);
  // selection_ holds the positions of the passing rows, at most STANDARD_VECTOR_SIZE of them. When
  // every row passes, the chunk needs no slicing.
  if (kept != chunk.size()) chunk.Slice(selection_, kept);
  return kept;
}

}  // namespace quorvel::query_engine
