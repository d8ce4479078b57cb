#pragma once
// Which WHERE filters of a Delta scan can become Delta predicates, and of which class: exact
// partition predicates, inexact pushed parts of an AND, or unsupported. The filters are DuckDB
// bound expressions; the predicates serve file skipping. Rows are always filtered by the engine's
// own evaluation, so a class never decides whether a row is kept.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "report/vocabulary.hpp"
#include "table_formats/delta/kernel/expression.hpp"

namespace arrow {
class Schema;
}
namespace duckdb {
class Expression;
}

namespace quorvel::query_engine {

enum class PushdownClass : std::uint8_t { ExactPartitionPredicate, InexactMixedAnd, Unsupported };
enum class ColumnScope : std::uint8_t { PartitionOnly, DataOnly, Mixed, NoColumns };

struct FilterColumnAnalysis {
  std::vector<std::string> referenced_columns;  // distinct, sorted by bytes
  std::vector<std::string> partition_columns;
  std::vector<std::string> data_columns;
  std::vector<std::string> unknown_columns;
  ColumnScope scope = ColumnScope::NoColumns;
};

struct PushedPredicate {
  std::shared_ptr<const duckdb::Expression> engine_predicate;
  delta::kernel::ExprPtr delta_predicate;
  bool references_data_columns = false;
  bool row_filter_exact = false;
};

struct PushedFilterAnalysis {
  std::optional<PushedPredicate> predicate;
  FilterColumnAnalysis columns;
  bool residual = true;
  PushdownClass pushdown_class = PushdownClass::Unsupported;
};

struct PushedFilterClassification {
  std::vector<PushedFilterAnalysis> analyses;
  std::uint64_t exact_count = 0;
  std::uint64_t inexact_count = 0;
  std::uint64_t unsupported_count = 0;
  std::uint64_t pushed_count = 0;
  std::uint64_t residual_count = 0;
};

// The name of the table column an expression refers to, for column references (DuckDB's
// BoundReference or BoundColumnRef); none for anything else or an unknown reference.
using ColumnNamer = std::function<std::optional<std::string>(const duckdb::Expression&)>;

struct FilterContext {
  const arrow::Schema& schema;                           // the provider's schema, names exact
  const std::unordered_set<std::string>& partition_names;
  ColumnNamer column_name;
};

FilterColumnAnalysis analyze_filter_columns(const duckdb::Expression& expr, const FilterContext& ctx);
bool is_simple_filter_shape(const duckdb::Expression& expr, const FilterContext& ctx);
std::vector<const duckdb::Expression*> split_conjunction(const duckdb::Expression& expr);
std::optional<PushedPredicate> build_partition_conjunct(const duckdb::Expression& expr, const FilterContext& ctx);
std::optional<PushedPredicate> build_data_conjunct(const duckdb::Expression& expr, const FilterContext& ctx);
PushedFilterAnalysis analyze_partition_filter(const duckdb::Expression& filter, const FilterContext& ctx);
PushedFilterClassification classify_pushed_filters(std::span<const duckdb::Expression* const> filters,
                                                   const FilterContext& ctx);
// The row-level reader applies a whole single data conjunct itself, so such a filter counts as exact.
PushedFilterClassification reclassify_filters_for_native_async(PushedFilterClassification classification);
// What the provider runs: classification, then the native pass for that backend.
PushedFilterClassification classify_filters(std::span<const duckdb::Expression* const> filters, const FilterContext& ctx,
                                            report::ReaderBackend backend);

// The Delta predicates of the analyses that have one, in filter order, and their conjunction.
std::vector<delta::kernel::ExprPtr> collect_scan_predicates(const PushedFilterClassification& classification);
delta::kernel::ExprPtr combine_scan_predicates(std::vector<delta::kernel::ExprPtr> predicates);

}  // namespace quorvel::query_engine
