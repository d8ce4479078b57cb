/*
 * Works out which SQL filters can be handed to the Delta scan as predicates, and which the engine
 * must still apply to the rows afterwards. classify_filters has each filter analysed by
 * analyze_partition_filter, which sorts its columns into partition and data columns and, from that
 * scope, tries a whole partition predicate, the usable conjuncts of an AND, or a single data test.
 * Admission checks run before conversion, and a failed conversion yields null or nullopt. For the
 * NativeAsync backend, exact row filters are then upgraded and the counts taken again.
 * collect_scan_predicates and combine_scan_predicates can join the results into one predicate.
 */
#include "query_engine/planning/filters/partition_pushdown.hpp"

#include <arrow/type.h>

#include <algorithm>
#include <duckdb.hpp>
#include <duckdb/planner/expression/bound_between_expression.hpp>
#include <duckdb/planner/expression/bound_conjunction_expression.hpp>
#include <duckdb/planner/expression/bound_constant_expression.hpp>
#include <duckdb/planner/expression/bound_function_expression.hpp>
#include <duckdb/planner/expression_iterator.hpp>

#include "query_engine/planning/filters/literals.hpp"

namespace quorvel::query_engine {
namespace {

namespace k = delta::kernel;
using duckdb::ExpressionClass;
using duckdb::ExpressionType;

constexpr std::string_view kReservedPrefix = "__quorvel_";

// The pointers are borrowed from expr, so they are valid only while it lives unchanged. Leaves
// give an empty list, so test the size before indexing.
std::vector<const duckdb::Expression*> children_of(const duckdb::Expression& expr) {
  std::vector<const duckdb::Expression*> out;
  duckdb::ExpressionIterator::EnumerateChildren(expr, [&](const duckdb::Expression& child) { out.push_back(&child); });
  return out;
}

bool is_reference(const duckdb::Expression& expr) {
  auto c = expr.GetExpressionClass();
  return c == ExpressionClass::BOUND_REF || c == ExpressionClass::BOUND_COLUMN_REF;
}

const duckdb::Value* literal_of(const duckdb::Expression& expr) {
  if (expr.GetExpressionClass() != ExpressionClass::BOUND_CONSTANT) return nullptr;
  return &expr.Cast<duckdb::BoundConstantExpression>().GetValue();
}

bool is_comparison(ExpressionType t) {
  switch (t) {
    case ExpressionType::COMPARE_EQUAL:
    case ExpressionType::COMPARE_NOTEQUAL:
    case ExpressionType::COMPARE_LESSTHAN:
    case ExpressionType::COMPARE_LESSTHANOREQUALTO:
    case ExpressionType::COMPARE_GREATERTHAN:
    case ExpressionType::COMPARE_GREATERTHANOREQUALTO: return true;
    default: return false;
  }
}

bool is_equality(ExpressionType t) { return t == ExpressionType::COMPARE_EQUAL || t == ExpressionType::COMPARE_NOTEQUAL; }

// BETWEEN in DuckDB carries its own bound inclusiveness; only the SQL form (both inclusive) is ours.
bool is_sql_between(const duckdb::Expression& expr) {
  auto t = expr.GetExpressionType();
  if (t != ExpressionType::COMPARE_BETWEEN && t != ExpressionType::COMPARE_NOT_BETWEEN) return false;
  if (expr.GetExpressionClass() != ExpressionClass::BOUND_FUNCTION) return false;
  const auto& fn = expr.Cast<duckdb::BoundFunctionExpression>();
  // The bind data is checked first because the two inclusiveness queries read it. The size test
  // lets callers use children 0, 1 and 2 (value, lower, upper) without a check of their own.
  return duckdb::BoundBetweenExpression::HasValidBindData(fn) && duckdb::BoundBetweenExpression::LowerInclusive(fn) &&
         duckdb::BoundBetweenExpression::UpperInclusive(fn) && fn.GetChildren().size() == 3;
}

// A column as pushdown takes it: a known reference whose name has no point and is a schema field.
const arrow::Field* plain_column(const duckdb::Expression& expr, const FilterContext& ctx) {
  if (!is_reference(expr)) return nullptr;
  auto name = ctx.column_name(expr);
  if (!name || name->find('.') != std::string::npos) return nullptr;
  // The schema keeps the field alive, so the raw pointer is valid as long as ctx.schema is.
  // Arrow's lookup returns null for a missing name and also for one that occurs more than once, so
  // an ambiguous column is not pushed.
  return ctx.schema.GetFieldByName(*name).get();
}

bool ref_or_literal(const duckdb::Expression& e) { return is_reference(e) || literal_of(e) != nullptr; }

// ---- uses a partition column admits (by its Arrow type) ----
enum class Use { Equality, Range, InList, Between, NullTest, Bare };

// Bare means a column standing alone as the predicate, which only BOOL admits. Floats and binaries
// are limited to equality, IN and null tests, so range tests on them are not pushed, and a type
// not listed here admits nothing.
bool partition_column_accepts(const arrow::DataType& type, Use use) {
  switch (type.id()) {
    case arrow::Type::BOOL: return use == Use::Equality || use == Use::InList || use == Use::NullTest || use == Use::Bare;
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::DATE32:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::DECIMAL128: return use != Use::Bare;
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO && use != Use::Bare;
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::LARGE_BINARY: return use == Use::Equality || use == Use::InList || use == Use::NullTest;
    default: return false;
  }
}

// Null both when the operand is not a constant and when the constant does not fit the column. A
// non-null result shows that delta_operand can later convert the same literal. For p = NULL it
// gives null, which keeps the comparison from being pushed.
std::shared_ptr<arrow::Scalar> partition_literal(const arrow::Field& column, const duckdb::Expression& operand) {
  auto* value = literal_of(operand);
  if (!value) return nullptr;
  return delta_literal_for_column(*value, *column.type(), LiteralUse::Partition);
}

// Comparisons of data columns that statistics can answer. Floats keep only the operators under which
// a NaN row is false in the engine (NaN sorts above every number there, but file statistics leave NaN
// out), so a file is never skipped for rows the engine would keep.
bool data_comparison_admitted(const arrow::DataType& type, ExpressionType op) {
  switch (type.id()) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::DECIMAL128:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::DATE32: return true;
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO &&
             op != ExpressionType::COMPARE_NOTEQUAL;
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return op == ExpressionType::COMPARE_EQUAL || op == ExpressionType::COMPARE_LESSTHAN ||
             op == ExpressionType::COMPARE_LESSTHANOREQUALTO;
    default: return false;
  }
}

bool data_null_test_admitted(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::BOOL:
    case arrow::Type::BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::DECIMAL128:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::DATE32:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE: return true;
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO;
    default: return false;
  }
}

// ---- conversion to Delta predicates ----
// Operands are converted against the column on the other side, whose type the literal must have.
k::ExprPtr delta_operand(const duckdb::Expression& expr, const arrow::Field* peer, const FilterContext& ctx,
                         LiteralUse use) {
  if (auto* column = plain_column(expr, ctx)) return k::column(column->name());
  if (auto* value = literal_of(expr)) {
    // Without a peer column there is no type to convert to, so a constant is refused. That is how
    // 5 = 5, or IS NULL on a constant, ends up with no Delta predicate.
    if (!peer) return nullptr;
    auto scalar = delta_literal_for_column(*value, *peer->type(), use);
    return scalar ? k::literal(std::move(scalar)) : nullptr;
  }
  return nullptr;
}

k::ExprPtr to_delta_predicate(const duckdb::Expression& expr, const FilterContext& ctx, LiteralUse use);

k::ExprPtr delta_comparison(ExpressionType op, const duckdb::Expression& l, const duckdb::Expression& r,
                            const FilterContext& ctx, LiteralUse use) {
  const arrow::Field* peer = plain_column(l, ctx);
  if (!peer) peer = plain_column(r, ctx);
  auto a = delta_operand(l, peer, ctx, use);
  auto b = delta_operand(r, peer, ctx, use);
  if (!a || !b) return nullptr;
  switch (op) {
    case ExpressionType::COMPARE_EQUAL: return k::equal(a, b);
    // Three operators map directly to equal, less_than and greater_than, and the other three are
    // negations of these. x <= 5 becomes NOT (x > 5): at x = 5 the inner test is false and the
    // result true.
    case ExpressionType::COMPARE_NOTEQUAL: return k::not_(k::equal(a, b));
    case ExpressionType::COMPARE_LESSTHAN: return k::less_than(a, b);
    case ExpressionType::COMPARE_LESSTHANOREQUALTO: return k::not_(k::greater_than(a, b));
    case ExpressionType::COMPARE_GREATERTHAN: return k::greater_than(a, b);
    case ExpressionType::COMPARE_GREATERTHANOREQUALTO: return k::not_(k::less_than(a, b));
    default: return nullptr;
  }
}

k::ExprPtr to_delta_predicate(const duckdb::Expression& expr, const FilterContext& ctx, LiteralUse use) {
  const auto type = expr.GetExpressionType();
  const auto kids = children_of(expr);
  if (auto* value = literal_of(expr)) {
    if (value->IsNull() || value->type().id() != duckdb::LogicalTypeId::BOOLEAN) return nullptr;
    return k::boolean_literal(value->GetValueUnsafe<bool>());
  }
  if (is_comparison(type) && kids.size() == 2) return delta_comparison(type, *kids[0], *kids[1], ctx, use);
  if (type == ExpressionType::CONJUNCTION_AND || type == ExpressionType::CONJUNCTION_OR) {
    if (kids.size() < 2) return nullptr;
    std::vector<k::ExprPtr> parts;
    for (auto* kid : kids) {
      auto p = to_delta_predicate(*kid, ctx, use);
      // One failed branch gives up the whole AND or OR. Leaving a branch out of an OR would lose
      // rows, and an AND loosened that way would become too strict under a surrounding NOT.
      // Conjuncts are dropped only in analyze_partition_filter, which works at the top level.
      if (!p) return nullptr;
      parts.push_back(std::move(p));
    }
    return type == ExpressionType::CONJUNCTION_AND ? k::and_(std::move(parts)) : k::or_(std::move(parts));
  }
  if (type == ExpressionType::OPERATOR_NOT && kids.size() == 1) {
    auto p = to_delta_predicate(*kids[0], ctx, use);
    return p ? k::not_(p) : nullptr;
  }
  if ((type == ExpressionType::OPERATOR_IS_NULL || type == ExpressionType::OPERATOR_IS_NOT_NULL) && kids.size() == 1) {
    auto operand = delta_operand(*kids[0], nullptr, ctx, use);
    if (!operand) return nullptr;
    auto p = k::is_null(operand);
    return type == ExpressionType::OPERATOR_IS_NULL ? p : k::not_(p);
  }
  if (is_sql_between(expr)) {
    auto* peer = plain_column(*kids[0], ctx);
    auto a = delta_operand(*kids[0], peer, ctx, use);
    auto lo = delta_operand(*kids[1], peer, ctx, use);
    auto hi = delta_operand(*kids[2], peer, ctx, use);
    if (!a || !lo || !hi) return nullptr;
    // x BETWEEN 3 AND 7 becomes NOT (x < 3) AND NOT (x > 7), so 3 and 7 themselves pass. The
    // negated form below is x < 3 OR x > 7.
    if (type == ExpressionType::COMPARE_BETWEEN) return k::and_({k::not_(k::less_than(a, lo)), k::not_(k::greater_than(a, hi))});
    return k::or_({k::less_than(a, lo), k::greater_than(a, hi)});
  }
  if ((type == ExpressionType::COMPARE_IN || type == ExpressionType::COMPARE_NOT_IN) && kids.size() >= 2) {
    auto* peer = plain_column(*kids[0], ctx);
    auto a = delta_operand(*kids[0], peer, ctx, use);
    if (!a) return nullptr;
    std::vector<k::ExprPtr> parts;
    for (std::size_t i = 1; i < kids.size(); ++i) {
      if (!literal_of(*kids[i])) return nullptr;
      auto item = delta_operand(*kids[i], peer, ctx, use);
      if (!item) return nullptr;
      // x IN (1, 2) becomes x = 1 OR x = 2, and NOT IN joins negated equalities with AND. A NULL
      // item has already returned null above; skipping it instead would make x NOT IN (1, NULL)
      // true for x = 2, where SQL gives NULL.
      parts.push_back(type == ExpressionType::COMPARE_IN ? k::equal(a, item) : k::not_(k::equal(a, item)));
    }
    return type == ExpressionType::COMPARE_IN ? k::or_(std::move(parts)) : k::and_(std::move(parts));
  }
  return nullptr;
}

// ---- partition predicate extraction: the parts of an expression that test partition columns only ----
bool extractable_partition(const duckdb::Expression& expr, const FilterContext& ctx) {
  const auto type = expr.GetExpressionType();
  const auto kids = children_of(expr);
  if (auto* column = plain_column(expr, ctx)) return partition_column_accepts(*column->type(), Use::Bare);
  if (type == ExpressionType::CONJUNCTION_AND || type == ExpressionType::CONJUNCTION_OR) {
    return kids.size() >= 2 && std::ranges::all_of(kids, [&](auto* kid) { return extractable_partition(*kid, ctx); });
  }
  if (is_comparison(type) && kids.size() == 2) {
    const auto use = is_equality(type) ? Use::Equality : Use::Range;
    for (int side = 0; side < 2; ++side) {
      auto* column = plain_column(*kids[side], ctx);
      if (column && partition_column_accepts(*column->type(), use) && partition_literal(*column, *kids[1 - side])) {
        return true;
      }
    }
    return false;
  }
  if (type == ExpressionType::OPERATOR_NOT && kids.size() == 1) return extractable_partition(*kids[0], ctx);
  if ((type == ExpressionType::OPERATOR_IS_NULL || type == ExpressionType::OPERATOR_IS_NOT_NULL) && kids.size() == 1) {
    auto* column = plain_column(*kids[0], ctx);
    return column && partition_column_accepts(*column->type(), Use::NullTest);
  }
  if (is_sql_between(expr)) {
    auto* column = plain_column(*kids[0], ctx);
    return column && partition_column_accepts(*column->type(), Use::Between) && partition_literal(*column, *kids[1]) &&
           partition_literal(*column, *kids[2]);
  }
  if ((type == ExpressionType::COMPARE_IN || type == ExpressionType::COMPARE_NOT_IN) && kids.size() >= 2) {
    auto* column = plain_column(*kids[0], ctx);
    if (!column || !partition_column_accepts(*column->type(), Use::InList)) return false;
    for (std::size_t i = 1; i < kids.size(); ++i) {
      if (!partition_literal(*column, *kids[i])) return false;
    }
    return true;
  }
  return false;
}

// Walks AND, OR and NOT itself so that a bare column nested in them is reached, because
// to_delta_predicate has no case for a lone column and would return null. In flag AND p = 3, flag
// becomes flag = true here, while p = 3 is passed down.
k::ExprPtr partition_to_delta(const duckdb::Expression& expr, const FilterContext& ctx) {
  // A bare Boolean column tests column = true.
  if (auto* column = plain_column(expr, ctx)) return k::equal(k::column(column->name()), k::boolean_literal(true));
  const auto type = expr.GetExpressionType();
  const auto kids = children_of(expr);
  if (type == ExpressionType::CONJUNCTION_AND || type == ExpressionType::CONJUNCTION_OR) {
    std::vector<k::ExprPtr> parts;
    for (auto* kid : kids) {
      auto p = partition_to_delta(*kid, ctx);
      if (!p) return nullptr;
      parts.push_back(std::move(p));
    }
    return type == ExpressionType::CONJUNCTION_AND ? k::and_(std::move(parts)) : k::or_(std::move(parts));
  }
  if (type == ExpressionType::OPERATOR_NOT && kids.size() == 1) {
    auto p = partition_to_delta(*kids[0], ctx);
    return p ? k::not_(p) : nullptr;
  }
  return to_delta_predicate(expr, ctx, LiteralUse::Partition);
}

// A reference that column_name cannot resolve sets unknown, which later forces the scope to
// NoColumns. The flag is never cleared here, so callers must start it at false.
void collect_columns(const duckdb::Expression& expr, const FilterContext& ctx, std::vector<std::string>& out,
                     bool& unknown) {
  if (is_reference(expr)) {
    if (auto name = ctx.column_name(expr)) out.push_back(*name);
    else unknown = true;
    return;
  }
  duckdb::ExpressionIterator::EnumerateChildren(expr, [&](const duckdb::Expression& child) {
    collect_columns(child, ctx, out, unknown);
  });
}

bool is_column_or_not_column(const duckdb::Expression& expr) {
  if (is_reference(expr)) return true;
  if (expr.GetExpressionType() != ExpressionType::OPERATOR_NOT) return false;
  auto kids = children_of(expr);
  return kids.size() == 1 && is_reference(*kids[0]);
}

// Call it only after is_column_or_not_column has returned true: for anything but a reference, the
// first child is taken without testing that there is one. The result points into expr.
const duckdb::Expression* column_under_not(const duckdb::Expression& expr) {
  if (is_reference(expr)) return &expr;
  return children_of(expr)[0];
}

// Makes a deep copy under shared ownership, so a pushed predicate does not depend on the lifetime
// of the expression it came from.
std::shared_ptr<const duckdb::Expression> copy_of(const duckdb::Expression& expr) {
  return std::shared_ptr<const duckdb::Expression>(expr.Copy().release());
}

}  // namespace

// A structural test only: leaves must be columns or constants, so x + 1 > 5 fails because its left
// child is a function call. Passing does not mean the filter can be pushed; a = b with two columns
// passes here, yet the builders reject it for want of a constant.
bool is_simple_filter_shape(const duckdb::Expression& expr, const FilterContext& ctx) {
  (void)ctx;
  const auto type = expr.GetExpressionType();
  const auto kids = children_of(expr);
  if (is_reference(expr)) return true;
  if (type == ExpressionType::CONJUNCTION_AND || type == ExpressionType::CONJUNCTION_OR) {
    return kids.size() >= 2 && std::ranges::all_of(kids, [&](auto* kid) { return is_simple_filter_shape(*kid, ctx); });
  }
  if (is_comparison(type)) return kids.size() == 2 && ref_or_literal(*kids[0]) && ref_or_literal(*kids[1]);
  if (type == ExpressionType::OPERATOR_NOT) return kids.size() == 1 && is_simple_filter_shape(*kids[0], ctx);
  if (type == ExpressionType::OPERATOR_IS_NULL || type == ExpressionType::OPERATOR_IS_NOT_NULL) {
    return kids.size() == 1 && ref_or_literal(*kids[0]);
  }
  if (is_sql_between(expr)) return std::ranges::all_of(kids, [](auto* kid) { return ref_or_literal(*kid); });
  if (type == ExpressionType::COMPARE_IN || type == ExpressionType::COMPARE_NOT_IN) {
    return !kids.empty() && std::ranges::all_of(kids, [](auto* kid) { return ref_or_literal(*kid); });
  }
  return false;
}

FilterColumnAnalysis analyze_filter_columns(const duckdb::Expression& expr, const FilterContext& ctx) {
  FilterColumnAnalysis out;
  bool unknown_reference = false;
  collect_columns(expr, ctx, out.referenced_columns, unknown_reference);
  // unique removes neighbours only, hence the sort. x > 1 AND x < 9 collects x twice and keeps it
  // once, and the three lists filled below come out sorted as well.
  std::ranges::sort(out.referenced_columns);
  out.referenced_columns.erase(std::ranges::unique(out.referenced_columns).begin(), out.referenced_columns.end());
  bool reserved = false;
  for (const auto& name : out.referenced_columns) {
    if (name.starts_with(kReservedPrefix)) reserved = true;
    if (ctx.partition_names.contains(name)) out.partition_columns.push_back(name);
    else if (ctx.schema.GetFieldByName(name)) out.data_columns.push_back(name);
    else out.unknown_columns.push_back(name);
  }
  // NoColumns doubles as the scope for filters that must not be analysed further:
  // analyze_partition_filter has no branch for it, so they get no predicate.
  if (reserved || unknown_reference || !out.unknown_columns.empty() || !is_simple_filter_shape(expr, ctx)) {
    out.scope = ColumnScope::NoColumns;
  } else if (!out.partition_columns.empty()) {
    out.scope = out.data_columns.empty() ? ColumnScope::PartitionOnly : ColumnScope::Mixed;
  } else {
    out.scope = out.data_columns.empty() ? ColumnScope::NoColumns : ColumnScope::DataOnly;
  }
  return out;
}

// Flattens nested ANDs from left to right: (a AND b) AND c gives a, b, c. Any other expression, an
// OR included, comes back whole. The pointers refer into expr and must not outlive it.
std::vector<const duckdb::Expression*> split_conjunction(const duckdb::Expression& expr) {
  if (expr.GetExpressionType() != ExpressionType::CONJUNCTION_AND) return {&expr};
  std::vector<const duckdb::Expression*> out;
  for (auto* kid : children_of(expr)) {
    auto part = split_conjunction(*kid);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::optional<PushedPredicate> build_partition_conjunct(const duckdb::Expression& expr, const FilterContext& ctx) {
  // IN () never reaches a table function: the binder folds it, so only non-empty lists are handled.
  if (!extractable_partition(expr, ctx)) return std::nullopt;
  auto delta = partition_to_delta(expr, ctx);
  if (!delta) return std::nullopt;
  return PushedPredicate{copy_of(expr), std::move(delta), false, false};
}

// Accepts one comparison with a constant or one null test and nothing compound, so an AND or OR
// passed whole gives nullopt.
std::optional<PushedPredicate> build_data_conjunct(const duckdb::Expression& expr, const FilterContext& ctx) {
  const auto type = expr.GetExpressionType();
  const auto kids = children_of(expr);
  bool accepted = false;
  if (is_comparison(type) && kids.size() == 2) {
    for (int side = 0; side < 2 && !accepted; ++side) {
      auto* column = plain_column(*kids[side], ctx);
      auto* value = literal_of(*kids[1 - side]);
      accepted = column && value && data_comparison_admitted(*column->type(), type) &&
                 delta_literal_for_column(*value, *column->type(), LiteralUse::Data);
    }
  } else if ((type == ExpressionType::OPERATOR_IS_NULL || type == ExpressionType::OPERATOR_IS_NOT_NULL) &&
             kids.size() == 1) {
    auto* column = plain_column(*kids[0], ctx);
    accepted = column && data_null_test_admitted(*column->type());
  }
  if (!accepted) return std::nullopt;
  auto delta = to_delta_predicate(expr, ctx, LiteralUse::Data);
  if (!delta) return std::nullopt;
  // The flags say that data columns are read and that the predicate is the full condition, which
  // is what reclassify_filters_for_native_async looks for.
  return PushedPredicate{copy_of(expr), std::move(delta), true, true};
}

PushedFilterAnalysis analyze_partition_filter(const duckdb::Expression& filter, const FilterContext& ctx) {
  PushedFilterAnalysis out;
  out.columns = analyze_filter_columns(filter, ctx);
  const auto scope = out.columns.scope;
  if (scope == ColumnScope::PartitionOnly) {
    if (auto p = build_partition_conjunct(filter, ctx)) {
      out.predicate = std::move(p);
      out.pushdown_class = PushdownClass::ExactPartitionPredicate;
      out.residual = false;
    }
    return out;
  }
  if ((scope == ColumnScope::DataOnly || scope == ColumnScope::Mixed) &&
      filter.GetExpressionType() == ExpressionType::CONJUNCTION_AND) {
    std::vector<PushedPredicate> parts;
    // Abandons the whole split. It is set by a partition conjunct that cannot be built, by a lone
    // data column that is not a plain BOOL, and by a conjunct of Mixed or NoColumns scope, such as
    // p = 1 OR d > 5. The DataOnly attempt further down cannot rescue the filter, as
    // build_data_conjunct takes no AND.
    bool failed = false;
    int data_conjuncts = 0;
    // The result stays residual, so a data conjunct may be left out: that only lets through more
    // rows, which the engine then removes. With partition column p and integer data columns, p = 1
    // AND d > 5 AND d = e pushes the first two and drops the third.
    for (auto* conjunct : split_conjunction(filter)) {
      auto columns = analyze_filter_columns(*conjunct, ctx);
      if (columns.scope == ColumnScope::PartitionOnly) {
        auto p = build_partition_conjunct(*conjunct, ctx);
        if (!p) { failed = true; break; }
        parts.push_back(std::move(*p));
      } else if (columns.scope == ColumnScope::DataOnly) {
        ++data_conjuncts;
        if (auto p = build_data_conjunct(*conjunct, ctx)) {
          parts.push_back(std::move(*p));
        } else if (is_column_or_not_column(*conjunct)) {
          auto* column = plain_column(*column_under_not(*conjunct), ctx);
          if (!column || column->type()->id() != arrow::Type::BOOL) { failed = true; break; }
        }
      } else {
        failed = true;
        break;
      }
    }
    if (!failed && !parts.empty() && data_conjuncts > 0) {
      std::vector<k::ExprPtr> deltas;
      bool data = false;
      duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> engine_parts;
      for (auto& part : parts) {
        deltas.push_back(part.delta_predicate);
        data = data || part.references_data_columns;
        engine_parts.push_back(part.engine_predicate->Copy());
      }
      std::shared_ptr<const duckdb::Expression> engine;
      if (engine_parts.size() == 1) engine = parts.front().engine_predicate;
      else engine = copy_of(*duckdb::BoundConjunctionExpression::Create(ExpressionType::CONJUNCTION_AND, std::move(engine_parts)));
      // row_filter_exact is false because conjuncts may have been dropped, so this filter stays
      // residual even for NativeAsync.
      out.predicate = PushedPredicate{std::move(engine), k::and_(std::move(deltas)), data, false};
      out.pushdown_class = PushdownClass::InexactMixedAnd;
      out.residual = true;
      return out;
    }
  }
  if (scope == ColumnScope::DataOnly) {
    if (auto p = build_data_conjunct(filter, ctx)) {
      out.predicate = std::move(p);
      out.pushdown_class = PushdownClass::InexactMixedAnd;
      out.residual = true;
    }
  }
  return out;
}

namespace {
// Starts from zero each time, so it can be run again, and must be after a class or residual flag
// changes, or the totals go stale.
void recount(PushedFilterClassification& c) {
  c.exact_count = c.inexact_count = c.unsupported_count = c.residual_count = 0;
  for (const auto& a : c.analyses) {
    switch (a.pushdown_class) {
      case PushdownClass::ExactPartitionPredicate: ++c.exact_count; break;
      case PushdownClass::InexactMixedAnd: ++c.inexact_count; break;
      case PushdownClass::Unsupported: ++c.unsupported_count; break;
    }
    if (a.residual) ++c.residual_count;
  }
  const auto total = static_cast<std::uint64_t>(c.analyses.size());
  // Each analysis has one class, so this equals exact plus inexact: 5 filters with 2 unsupported
  // give 3. The comparison keeps the unsigned subtraction from wrapping.
  c.pushed_count = total > c.unsupported_count ? total - c.unsupported_count : 0;
}
}  // namespace

// Keeps one analysis per filter in input order, so an index into analyses is also an index into
// filters. The pointers are dereferenced without a check and must not be null.
PushedFilterClassification classify_pushed_filters(std::span<const duckdb::Expression* const> filters,
                                                   const FilterContext& ctx) {
  PushedFilterClassification out;
  for (auto* filter : filters) out.analyses.push_back(analyze_partition_filter(*filter, ctx));
  recount(out);
  return out;
}

// A lone data test such as d > 5 moves from InexactMixedAnd to ExactPartitionPredicate and loses
// its residual. After this step, that class means that the engine need not check again, not that
// the filter is on partition columns.
PushedFilterClassification reclassify_filters_for_native_async(PushedFilterClassification classification) {
  for (auto& a : classification.analyses) {
    if (a.predicate && a.pushdown_class == PushdownClass::InexactMixedAnd && a.predicate->references_data_columns &&
        a.predicate->row_filter_exact) {
      a.pushdown_class = PushdownClass::ExactPartitionPredicate;
      a.residual = false;
    }
  }
  recount(classification);
  return classification;
}

PushedFilterClassification classify_filters(std::span<const duckdb::Expression* const> filters, const FilterContext& ctx,
                                            report::ReaderBackend backend) {
  auto out = classify_pushed_filters(filters, ctx);
  if (backend == report::ReaderBackend::NativeAsync) out = reclassify_filters_for_native_async(std::move(out));
  return out;
}

std::vector<k::ExprPtr> collect_scan_predicates(const PushedFilterClassification& classification) {
  std::vector<k::ExprPtr> out;
  for (const auto& a : classification.analyses) {
    if (a.predicate) out.push_back(a.predicate->delta_predicate);
  }
  return out;
}

// Null means that there was nothing to combine, so the caller must test for it. A single predicate
// is returned as it is, with no AND around it.
k::ExprPtr combine_scan_predicates(std::vector<k::ExprPtr> predicates) {
  if (predicates.empty()) return nullptr;
  if (predicates.size() == 1) return predicates.front();
  return k::and_(std::move(predicates));
}

}  // namespace quorvel::query_engine
