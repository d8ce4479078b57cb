#pragma once
// The row-by-row token path: read a cell from Arrow, convert it to its planned SQL Server type, and
// build TDS token rows. Every failure is one finding naming the column and the row.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <arrow/type_fwd.h>

#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/cell_value.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "tds_client/tds/codec/column_data/token_row.hpp"

namespace quorvel::arrow_mssql {

// Reads one cell; the array type to read is chosen by the planned Arrow type. A null cell is Null
// whatever the types.
std::expected<ArrowCellValue, MssqlWriteError> extract_row_value(const arrow::Array& array, const ColumnMapping& mapping,
                                                                 std::size_t row);

// Converts one cell to the planned SQL Server type, checking everything the column promises.
std::expected<SqlServerCellValue, MssqlWriteError> convert_cell_value(const ColumnMapping& mapping,
                                                                      NanosecondPolicy nanosecond_policy,
                                                                      const ArrowCellValue& value, std::size_t row);

// A runtime batch bound to the writer plan; borrows both.
struct BoundBatch {
  SchemaPolicyOptions policies;
  const arrow::RecordBatch* batch = nullptr;
  std::span<const ColumnMapping> mappings;
  std::vector<std::shared_ptr<arrow::Array>> columns;  // the batch's columns, taken once per batch
};

std::expected<BoundBatch, MssqlWriteError> validate_runtime_batch(const arrow::RecordBatch& batch,
                                                                  std::span<const ColumnMapping> mappings,
                                                                  const WriterPlan& plan);
// Converts every row once, so a bad value refuses the batch before any row is sent.
std::expected<void, MssqlWriteError> validate_batch_values(const BoundBatch& bound);
std::expected<void, MssqlWriteError> check_row_index(std::size_t row, std::size_t row_count);
std::expected<std::vector<SqlServerCellValue>, MssqlWriteError> convert_row_values(const BoundBatch& bound,
                                                                                   std::size_t row);
std::expected<tds::TokenRow, MssqlWriteError> build_token_row(const BoundBatch& bound, std::size_t row);

}  // namespace quorvel::arrow_mssql
