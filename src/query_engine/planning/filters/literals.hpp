#pragma once
// Values crossing between the SQL engine (DuckDB values) and the Delta layer (Arrow scalars).
#include <memory>
#include <optional>

namespace arrow {
class DataType;
class Scalar;
}  // namespace arrow
namespace duckdb {
class Value;
}

namespace quorvel::query_engine {

// Where a literal is used against a column: a partition predicate or a data-column comparison.
enum class LiteralUse { Partition, Data };

// The literal as a Delta literal typed like the column, or null when it does not match the column
// (the engine literal's type must be the column's own type: no implicit widening) or cannot be a
// Delta literal (null, non-finite or zero floats, empty binaries).
std::shared_ptr<arrow::Scalar> delta_literal_for_column(const duckdb::Value& literal, const arrow::DataType& column,
                                                        LiteralUse use);

// An Arrow scalar (a typed partition value) as the engine's value of the column's Arrow type; none
// when the type has no engine form here or the value does not fit.
std::optional<duckdb::Value> engine_value_from_scalar(const arrow::Scalar& scalar);

}  // namespace quorvel::query_engine
