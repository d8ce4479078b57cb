#pragma once
// Bound columns for the encoder's own tests: arrays from JSON text, bound to a kind by hand.
#include <arrow/api.h>

#include <memory>
#include <string>

#include "arrow_mssql/write/direct/column.hpp"

namespace quorvel::arrow_mssql::direct::testing {

std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, const std::string& text);

// A bound column named "c" at field 0; temporal kinds get the shared conversions through a mapping
// kept for the whole test run.
BoundColumn column(BoundKind kind, std::shared_ptr<arrow::Array> array, bool nullable = true);

}  // namespace quorvel::arrow_mssql::direct::testing
