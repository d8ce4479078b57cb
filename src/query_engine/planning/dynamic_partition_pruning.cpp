/*
 * Decides from a file's partition value whether a run-time filter rules the whole file out. The
 * value's text is parsed as the Delta type that matches the column's Arrow type, converted to the
 * engine's type, and turned into constant statistics that DuckDB checks against the filter. A step
 * that cannot go on returns an outcome saying why, and only Unmatched is reported as Pruned. The
 * check runs anew for each file, since a run-time filter's state can change while the query runs.
 */
#include "query_engine/planning/dynamic_partition_pruning.hpp"

#include <arrow/scalar.h>
#include <arrow/type.h>

#include <duckdb.hpp>
#include <duckdb/planner/expression_iterator.hpp>
#include <duckdb/storage/statistics/base_statistics.hpp>
#include <duckdb/planner/filter/expression_filter.hpp>

#include "query_engine/execution/scan_metrics.hpp"
#include "query_engine/planning/filters/literals.hpp"
#include "table_formats/delta/kernel/values.hpp"

namespace quorvel::query_engine {
namespace {

namespace k = delta::kernel;

// The filter's current form: what its optional wrappers guard (a join offers an AND of several).
// A filter that only holds a run-time filter deeper down has no current form of its own.
void current_forms(const duckdb::Expression& filter, std::vector<const duckdb::Expression*>& out) {
  // For an AND of two optional filters and one plain comparison, the output holds the two guarded
  // filters and leaves the comparison out. Leaving a part out can only keep a file, not drop one,
  // because a single false part already makes an AND false.
  if (duckdb::ExpressionFilter::IsRootOptionalExpression(filter)) {
    if (auto child = duckdb::ExpressionFilter::GetOptionalFilterChild(filter)) out.push_back(child.get());
    return;
  }
  if (filter.GetExpressionType() == duckdb::ExpressionType::CONJUNCTION_AND) {
    duckdb::ExpressionIterator::EnumerateChildren(filter, [&](const duckdb::Expression& c) { current_forms(c, out); });
  }
}

// The parsed value as the column's engine value, when it fits the column's Arrow type.
std::optional<duckdb::Value> fitting_value(const arrow::Scalar& parsed, const arrow::DataType& column,
                                           const duckdb::LogicalType& engine_type) {
  // A null fits every column, so it is handled before the types are compared.
  if (!parsed.is_valid) return duckdb::Value(engine_type);
  if (parsed.type->id() != column.id()) return std::nullopt;
  if (column.id() == arrow::Type::TIMESTAMP) {
    const auto& a = static_cast<const arrow::TimestampType&>(*parsed.type);
    const auto& b = static_cast<const arrow::TimestampType&>(column);
    // Both sides must have a time zone or both lack one; the zone names themselves may differ.
    if (a.timezone().empty() != b.timezone().empty() || b.unit() != arrow::TimeUnit::MICRO) return std::nullopt;
  }
  // Equal type ids say nothing about precision and scale: decimal(10,2) and decimal(12,4) share
  // one id.
  if (column.id() == arrow::Type::DECIMAL128 && !parsed.type->Equals(column)) return std::nullopt;
  auto value = engine_value_from_scalar(parsed);
  if (!value) return std::nullopt;
  if (value->type() == engine_type) return value;
  auto cast = value->DefaultTryCastAs(engine_type, nullptr, true);
  if (!cast) return std::nullopt;
  return duckdb::Value(*cast);
}

}  // namespace

PruneGroup prune_group(PruneOutcome outcome) noexcept {
  switch (outcome) {
    case PruneOutcome::Matched:
    // NullResult also covers a check that could not decide, so it must not count as a prune.
    case PruneOutcome::NullResult: return PruneGroup::Neutral;
    case PruneOutcome::Unmatched: return PruneGroup::Prune;
    case PruneOutcome::ColumnMismatch:
    case PruneOutcome::MissingValue:
    case PruneOutcome::ValueParseFailed: return PruneGroup::MissingMetadata;
    default: return PruneGroup::UnsupportedExpression;
  }
}

k::DataTypePtr delta_partition_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: return k::primitive_type(k::TypeKind::String);
    case arrow::Type::INT64: return k::primitive_type(k::TypeKind::Long);
    case arrow::Type::INT32: return k::primitive_type(k::TypeKind::Integer);
    case arrow::Type::INT16: return k::primitive_type(k::TypeKind::Short);
    case arrow::Type::INT8: return k::primitive_type(k::TypeKind::Byte);
    case arrow::Type::FLOAT: return k::primitive_type(k::TypeKind::Float);
    case arrow::Type::DOUBLE: return k::primitive_type(k::TypeKind::Double);
    case arrow::Type::BOOL: return k::primitive_type(k::TypeKind::Boolean);
    case arrow::Type::BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::LARGE_BINARY: return k::primitive_type(k::TypeKind::Binary);
    case arrow::Type::DATE32: return k::primitive_type(k::TypeKind::Date);
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // Delta timestamps have microsecond precision, so other units have no partition type.
      if (ts.unit() != arrow::TimeUnit::MICRO) return nullptr;
      return k::primitive_type(ts.timezone().empty() ? k::TypeKind::TimestampNtz : k::TypeKind::Timestamp);
    }
    case arrow::Type::DECIMAL128: {
      const auto& dec = static_cast<const arrow::Decimal128Type&>(type);
      // Decimal(10,2) passes, while decimal(5,7) is refused because its scale exceeds its
      // precision.
      if (dec.scale() < 0 || dec.precision() < 1 || dec.precision() > 38 || dec.scale() > dec.precision()) return nullptr;
      return k::decimal_type(dec.precision(), dec.scale());
    }
    default: return nullptr;
  }
}

PruneOutcome prune_file_by_dynamic_partitions(const DynamicPartitionPruner& pruner, const PartitionValues* values,
                                              duckdb::ClientContext& context) {
  std::vector<const duckdb::Expression*> forms;
  current_forms(*pruner.filter, forms);
  // A filter over several columns keeps its own column numbering inside the run-time filter; only
  // single-column filters are tested, so no value can be bound to the wrong column.
  if (forms.empty() || pruner.columns.size() != 1) return PruneOutcome::NoSnapshot;
  const auto& schema = *pruner.schema;
  const auto& [index, name] = pruner.columns.front();
  // The stored index is only good for the schema it was collected from, so the name at that
  // position is compared too. The Arrow type is tested here because it is dereferenced below.
  if (index >= schema.size() || schema[index].name != name || !schema[index].arrow_type) return PruneOutcome::ColumnMismatch;
  if (!values) return PruneOutcome::MissingValue;
  auto found = values->find(name);
  if (found == values->end()) return PruneOutcome::MissingValue;
  auto delta_type = delta_partition_type(*schema[index].arrow_type);
  if (!delta_type) return PruneOutcome::UnsupportedType;
  auto parsed = k::parse_partition_value(found->second, *delta_type);
  if (!parsed) return PruneOutcome::ValueParseFailed;
  auto value = fitting_value(**parsed, *schema[index].arrow_type, schema[index].type);
  if (!value) return PruneOutcome::ValueParseFailed;
  try {
    // Every row of the file holds this value: DuckDB's own statistics check of the filter's current
    // form (which reads a run-time filter's state under its lock) decides.
    auto stats = duckdb::BaseStatistics::FromConstant(*value);
    bool all_true = true;
    for (const auto* form : forms) {
      // Take the value 7 and two forms, "at least 5" and "at most 6". Minimum and maximum are both
      // 7, so the first is true for the whole file and the second false, which gives Unmatched.
      // One false form is enough because the forms are joined by AND.
      switch (duckdb::ExpressionFilter::CheckExpressionStatistics(&context, *form, stats)) {
        case duckdb::FilterPropagateResult::FILTER_ALWAYS_FALSE: return PruneOutcome::Unmatched;
        case duckdb::FilterPropagateResult::FILTER_ALWAYS_TRUE:
        case duckdb::FilterPropagateResult::FILTER_TRUE_OR_NULL: break;
        // The loop goes on after an undecided form, since a later one can still be false.
        default: all_true = false;  // unknown for this value, or null
      }
    }
    return all_true ? PruneOutcome::Matched : PruneOutcome::NullResult;
  } catch (...) {
    // An exception from DuckDB becomes an outcome of its own, so a failed check does not report
    // the file as pruned.
    return PruneOutcome::EvaluationFailed;
  }
}

int DuckDbDynamicFileFilter::prune_file(const FileTask& task) const {
  switch (prune_file_by_dynamic_partitions(pruner_, &task.partition_values, context_)) {
    case PruneOutcome::Matched: return DynamicFileFilter::KeptTrue;
    case PruneOutcome::NullResult: return DynamicFileFilter::KeptNull;
    case PruneOutcome::Unmatched: return DynamicFileFilter::Pruned;
    case PruneOutcome::ColumnMismatch: return DynamicFileFilter::ColumnMissing;
    case PruneOutcome::MissingValue: return DynamicFileFilter::ValueMissing;
    case PruneOutcome::ValueParseFailed: return DynamicFileFilter::ValueUnconvertible;
    case PruneOutcome::NoSnapshot: return DynamicFileFilter::NoExpression;
    case PruneOutcome::UnsupportedType: return DynamicFileFilter::TypeUnsupported;
    case PruneOutcome::EvaluationFailed: return DynamicFileFilter::EvaluationFailed;
    case PruneOutcome::NotBoolean: return DynamicFileFilter::NotBoolean;
  }
  return DynamicFileFilter::EvaluationFailed;
}

DynamicFilters dynamic_file_filters(std::vector<DynamicPartitionPruner> pruners, duckdb::ClientContext& context) {
  DynamicFilters out;
  // Each filter owns its pruner but holds the context by reference, so the context must outlive
  // any use of the returned list.
  for (auto& p : pruners) out.push_back(std::make_shared<const DuckDbDynamicFileFilter>(std::move(p), context));
  return out;
}

}  // namespace quorvel::query_engine
