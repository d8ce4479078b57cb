#pragma once
// Binding a record batch to the direct plan (each plan column to its array and bound kind) and
// measuring every cell and row of the batch before any byte is written.
#include <arrow/api.h>

#include <cstddef>
#include <expected>
#include <vector>

#include "arrow_mssql/write/direct/column.hpp"
#include "arrow_mssql/write/direct/measure.hpp"
#include "arrow_mssql/write/direct/plan.hpp"

namespace quorvel::arrow_mssql {

using MeasuredBatch = direct::MeasuredBatch;

struct BoundDirectBatch {
    std::vector<direct::BoundColumn> columns;  // plan order
    std::size_t row_count = 0;
};

std::expected<BoundDirectBatch, MssqlWriteError> bind_direct_columns(const DirectEncoder& encoder, const arrow::RecordBatch& batch);
std::expected<const ColumnMapping*, MssqlWriteError> direct_mapping_at(const DirectEncoder& encoder, std::size_t position);
// Checks the batch's columns against the plan, binds it and measures it.
std::expected<MeasuredBatch, MssqlWriteError> measure_direct_batch(const DirectEncoder& encoder, const arrow::RecordBatch& batch);

// Fills the temporal conversions of a bound temporal column from its mapping (which must outlive it).
void attach_temporal_conversions(direct::CellSpec& spec, const ColumnMapping& mapping, NanosecondPolicy policy);

// The encoder's own failure as the writer's error.
MssqlWriteError to_write_error(direct::DirectError error);

}  // namespace quorvel::arrow_mssql
