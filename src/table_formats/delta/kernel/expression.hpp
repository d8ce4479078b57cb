#pragma once
// Predicates and expressions over Arrow data: the scan's filter (partition pruning and file
// skipping by statistics), row-level evaluation, and the per-file physical-to-logical transform.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "table_formats/delta/kernel/error.hpp"

namespace arrow {
class Array;
class BooleanArray;
class DataType;
class RecordBatch;
class Scalar;
class Schema;
}  // namespace arrow

namespace quorvel::delta::kernel {

enum class ExprKind { Literal, Column, Not, IsNull, Compare, And, Or, Struct };
enum class CompareOp { LessThan, GreaterThan, Equal };

struct Expression;
using ExprPtr = std::shared_ptr<const Expression>;

struct Expression {
    ExprKind kind = ExprKind::Literal;
    std::shared_ptr<arrow::Scalar> literal;  // Literal (typed; may be a null of its type)
    std::vector<std::string> column;         // Column: name path, one part for a top-level column
    CompareOp op = CompareOp::Equal;         // Compare
    std::vector<ExprPtr> children;           // Not/IsNull: 1, Compare: 2, And/Or/Struct: n

    std::string to_string() const;
};

ExprPtr literal(std::shared_ptr<arrow::Scalar> value);
ExprPtr boolean_literal(bool value);
ExprPtr column(std::string name);
ExprPtr column_path(std::vector<std::string> path);
ExprPtr not_(ExprPtr operand);
ExprPtr is_null(ExprPtr operand);
ExprPtr compare(CompareOp op, ExprPtr left, ExprPtr right);
ExprPtr equal(ExprPtr left, ExprPtr right);
ExprPtr less_than(ExprPtr left, ExprPtr right);
ExprPtr greater_than(ExprPtr left, ExprPtr right);
// Junctions from a list: empty AND is true, empty OR is false, a single item is itself.
ExprPtr and_(std::vector<ExprPtr> items);
ExprPtr or_(std::vector<ExprPtr> items);
// A row of the given expressions, one per output column (transforms).
ExprPtr struct_of(std::vector<ExprPtr> fields);

// The distinct column paths an expression reads.
std::vector<std::vector<std::string>> referenced_columns(const Expression& expr);

// Registers Arrow's compute functions, once per process. Registering re-fills the function registry,
// and a lookup on another thread meanwhile can fail ("No function registered with name: filter"):
// call it before starting threads that use compute functions.
void ensure_compute();

// Evaluates over a batch; columns are found by name (nested through structs). Predicates use
// SQL three-valued logic; a constant result is broadcast to the batch's length.
Result<std::shared_ptr<arrow::Array>> evaluate(const Expression& expr, const arrow::RecordBatch& batch);
Result<std::shared_ptr<arrow::BooleanArray>> evaluate_predicate(const Expression& predicate, const arrow::RecordBatch& batch);

// Applies a Struct transform: one output column per field of `output` (names from the schema;
// arrays are re-typed to the schema's types: renamed nested fields, widened types by safe casts).
// A null transform returns the batch unchanged.
Result<std::shared_ptr<arrow::RecordBatch>> apply_transform(const ExprPtr& transform, const std::shared_ptr<arrow::RecordBatch>& batch,
                                                            const std::shared_ptr<arrow::Schema>& output);

// Gives an array another type: renamed struct fields keep their data by position; other
// differences (widened numbers, dates to timestamps) go through a safe cast.
Result<std::shared_ptr<arrow::Array>> convert_array(const std::shared_ptr<arrow::Array>& array,
                                                    const std::shared_ptr<arrow::DataType>& type);

// Statistics of a unit of data (a file or a row group) for skipping. Unknown is nullptr/none.
class SkippingStats {
public:
    virtual ~SkippingStats() = default;
    // A value the column has in every row (partition values); none when it varies or is unknown.
    virtual std::shared_ptr<arrow::Scalar> exact(const std::vector<std::string>& column) const;
    // Bounds, read as the type of the literal they are compared with.
    virtual std::shared_ptr<arrow::Scalar> min(const std::vector<std::string>& column, const arrow::DataType& as) const = 0;
    virtual std::shared_ptr<arrow::Scalar> max(const std::vector<std::string>& column, const arrow::DataType& as) const = 0;
    virtual std::optional<int64_t> null_count(const std::vector<std::string>& column) const = 0;
    virtual std::optional<int64_t> row_count() const = 0;
};

// False only when the statistics prove that no row makes the predicate true (a row where it is
// false or null is not selected).
bool may_match(const Expression& predicate, const SkippingStats& stats);

// Orders two scalars of comparable types (integers, floats, decimals, strings, binaries, booleans,
// dates and timestamps); none for nulls, NaNs and incomparable pairs.
std::optional<int> compare_scalars(const arrow::Scalar& a, const arrow::Scalar& b);

}  // namespace quorvel::delta::kernel
