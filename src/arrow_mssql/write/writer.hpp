#pragma once
// The writer plan of one output's bulk load, and the checks every record batch passes first.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "arrow_mssql/connection.hpp"
#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/direct_encoder.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"
#include "tds_client/tds/codec/type_info.hpp"

namespace quorvel::arrow_mssql {

struct BatchWriteStats {
  std::uint64_t accepted_rows = 0;
  std::uint64_t accepted_batches = 0;
  friend bool operator==(const BatchWriteStats&, const BatchWriteStats&) = default;
};

struct WriterPlan {
  SchemaPolicyOptions policies;
  std::shared_ptr<DirectEncoder> direct_encoder;  // set exactly for DirectFramedBulk and DirectRawBulk
  std::vector<ColumnMapping> mappings;
  BatchWriteStats stats;
  WriteBackend backend = WriteBackend::BaselineTokenRow;  // never Auto
};

// Auto resolves to DirectRawBulk. A direct backend builds its encoder; its failure is the result.
std::expected<WriterPlan, MssqlWriteError> build_writer_plan(WriteBackend requested, const SchemaPolicyOptions& policies,
                                                             std::vector<ColumnMapping> mappings);
// Adds one batch of `rows` rows (saturating); returns the new counters.
BatchWriteStats record_accepted_batch(WriterPlan& plan, std::uint64_t rows);

std::string quoted_table_name(const TableName& name);
tds::ColumnType bulk_target_column_type(const tds::MetaDataColumn& column);

// Schema check (field count, positions, names, types, nullability); one SchemaMismatch finding.
std::expected<void, MssqlWriteError> validate_batch_schema(const arrow::RecordBatch& batch,
                                                           std::span<const ColumnMapping> mappings);
std::expected<void, MssqlWriteError> validate_schema_fields(const arrow::Schema& schema,
                                                            std::span<const ColumnMapping> mappings);
// A null in a field the output schema declares not nullable (a Delta column that its schema says
// holds none, whatever the target column allows) refuses the batch: one NullInNonNullableColumn
// finding for the first such cell, in row order, naming its field and row.
std::expected<void, MssqlWriteError> refuse_nulls_in_non_nullable_fields(const arrow::RecordBatch& batch,
                                                                         std::span<const ColumnMapping> mappings);
// Column check at the start of every write: schema without nullability, then each array's own type.
std::expected<void, MssqlWriteError> validate_batch_columns(const arrow::RecordBatch& batch,
                                                            std::span<const ColumnMapping> mappings);
// Type acceptance: equal types, or both in the same string / binary family planned variable-length.
bool runtime_type_accepted(const arrow::DataType& runtime, const ColumnMapping& mapping);

}  // namespace quorvel::arrow_mssql
