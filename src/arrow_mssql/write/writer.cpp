/*
 * Builds the plan for a bulk load, counts the batches accepted under it, and compares incoming
 * Arrow data with the planned mappings. The schema and column validators share the same count and
 * per-field checks, and both return at the first disagreement. They differ in what they add: one
 * compares declared nullability, the other looks at the arrays' own types. Null values themselves
 * are examined by a separate pass over the cells.
 */
#include "arrow_mssql/write/writer.hpp"

#include <format>
#include <limits>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "arrow_mssql/arrow_type_text.hpp"

namespace quorvel::arrow_mssql {
namespace {

// Tests for overflow before adding, because unsigned addition would silently wrap. Counters stay
// at the maximum once they reach it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A null `mapping` yields a finding without a field, for mismatches that belong to no planned
// column.
std::unexpected<MssqlWriteError> mismatch(std::string message, const ColumnMapping* mapping) {
  Diagnostic d = error_diagnostic(DiagnosticCode::SchemaMismatch, std::move(message));
  if (mapping != nullptr) d.field = mapping->field_ref();
  return std::unexpected(MssqlWriteError::value_conversion(std::move(d)));
}

bool string_family(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}
// Fixed-size binary is not part of this family, so it is accepted on an exact type match alone.
bool binary_family(arrow::Type::type id) {
  return id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY || id == arrow::Type::BINARY_VIEW;
}

std::expected<void, MssqlWriteError> type_mismatch(const arrow::DataType& runtime, const ColumnMapping& m) {
  return mismatch(std::format("runtime Arrow type {} does not match planned Arrow type {}", arrow_type_text(runtime),
                              arrow_type_text(*m.arrow_data_type)),
                  &m);
}

std::expected<void, MssqlWriteError> check_field_count(std::size_t fields, std::span<const ColumnMapping> mappings) {
  if (fields < mappings.size()) {
    // Names the first mapping that has no field: with 3 fields and 5 mappings that is mappings[3].
    // Surplus fields have no mapping to name, so the case below reports none.
    const auto& m = mappings[fields];
    return mismatch(std::format("planned column index {} is outside runtime schema with {} field(s)",
                                m.arrow_field_index, fields),
                    &m);
  }
  if (fields > mappings.size()) {
    return mismatch(std::format("runtime schema has {} field(s) but mappings contain {} field(s)", fields,
                                mappings.size()),
                    nullptr);
  }
  return {};
}

// Position is checked before name and type, so a reordered mapping list is reported as such and
// not as a confusing name mismatch. Names must match exactly, including case.
std::expected<void, MssqlWriteError> check_field_mapping(std::size_t i, const arrow::Field& field,
                                                         const ColumnMapping& m) {
  if (i != m.arrow_field_index) {
    return mismatch(std::format("mapping position {} does not match planned Arrow field index {}", i,
                                m.arrow_field_index),
                    &m);
  }
  if (field.name() != m.arrow_name) {
    return mismatch(std::format("runtime Arrow field name {} does not match planned Arrow field name {}", field.name(),
                                m.arrow_name),
                    &m);
  }
  if (!runtime_type_accepted(*field.type(), m)) return type_mismatch(*field.type(), m);
  return {};
}

}  // namespace

std::expected<WriterPlan, MssqlWriteError> build_writer_plan(WriteBackend requested, const SchemaPolicyOptions& policies,
                                                             std::vector<ColumnMapping> mappings) {
  WriterPlan plan;
  plan.policies = policies;
  plan.backend = requested == WriteBackend::Auto ? WriteBackend::DirectRawBulk : requested;
  if (plan.backend != WriteBackend::BaselineTokenRow) {
    // The encoder reads the mappings, so it has to be built before they are moved into the plan.
    // For the token-row backend the pointer stays null, and follow_bulk_target relies on that to
    // decide whether to rebuild.
    auto encoder = build_direct_encoder(mappings, policies);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    plan.direct_encoder = std::move(*encoder);
  }
  plan.mappings = std::move(mappings);
  return plan;
}

// Returns a copy of the counters, so later batches do not change what the caller received.
BatchWriteStats record_accepted_batch(WriterPlan& plan, std::uint64_t rows) {
  plan.stats.accepted_rows = saturating_add(plan.stats.accepted_rows, rows);
  plan.stats.accepted_batches = saturating_add(plan.stats.accepted_batches, 1);
  return plan.stats;
}

std::string quoted_table_name(const TableName& name) { return quote_table_name(name); }

tds::ColumnType bulk_target_column_type(const tds::MetaDataColumn& column) { return tds::column_type_of(column.base.ty); }

bool runtime_type_accepted(const arrow::DataType& runtime, const ColumnMapping& m) {
  const arrow::DataType& planned = *m.arrow_data_type;
  if (runtime.Equals(planned)) return true;
  // Family members differ in how Arrow lays out the data, not in the kind of value. A large_string
  // array is accepted for a planned string going to nvarchar, but refused if that column was
  // planned as another SQL type, where the types must be equal.
  if (binary_family(runtime.id()) && binary_family(planned.id())) return m.mssql_type.kind == SqlTypeKind::VarBinary;
  if (string_family(runtime.id()) && string_family(planned.id())) return m.mssql_type.kind == SqlTypeKind::NVarChar;
  return false;
}

std::expected<void, MssqlWriteError> validate_schema_fields(const arrow::Schema& schema,
                                                            std::span<const ColumnMapping> mappings) {
  // The count must be settled first: it ensures that schema.field(i) exists for each mapping in
  // the loop.
  if (auto ok = check_field_count(static_cast<std::size_t>(schema.num_fields()), mappings); !ok) return ok;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const auto& field = *schema.field(static_cast<int>(i));
    if (auto ok = check_field_mapping(i, field, mappings[i]); !ok) return ok;
    if (field.nullable() != mappings[i].arrow_nullable) {
      return mismatch(std::format("runtime Arrow nullability {} does not match planned Arrow nullability {}",
                                  field.nullable(), mappings[i].arrow_nullable),
                      &mappings[i]);
    }
  }
  return {};
}

std::expected<void, MssqlWriteError> validate_batch_schema(const arrow::RecordBatch& batch,
                                                           std::span<const ColumnMapping> mappings) {
  return validate_schema_fields(*batch.schema(), mappings);
}

// Finds the earliest offending row across the columns instead of stopping at the first column with
// a null. If one column has a null in row 7, the next is scanned through rows 0 to 6; a null also
// in row 7 does not displace the first, so ties go to the earlier mapping.
std::expected<void, MssqlWriteError> refuse_nulls_in_non_nullable_fields(const arrow::RecordBatch& batch,
                                                                         std::span<const ColumnMapping> mappings) {
  const ColumnMapping* first = nullptr;
  std::int64_t first_row = 0;
  for (const auto& m : mappings) {
    // Nullable fields need no scan, and an index beyond the batch's columns is skipped here; a
    // missing column is for the schema checks to report.
    if (m.arrow_nullable || m.arrow_field_index >= static_cast<std::size_t>(batch.num_columns())) continue;
    const auto& column = *batch.column(static_cast<int>(m.arrow_field_index));
    // Columns without nulls are passed over by their count, which avoids a walk through their
    // rows.
    if (column.null_count() == 0) continue;
    // Only rows before the earliest null found so far can be earlier still.
    const std::int64_t end = first == nullptr ? column.length() : first_row;
    for (std::int64_t row = 0; row < end; ++row) {
      if (column.IsNull(row)) {
        first = &m;
        first_row = row;
        break;
      }
    }
  }
  if (first == nullptr) return {};
  Diagnostic d = error_diagnostic(DiagnosticCode::NullInNonNullableColumn,
                                  "null value in a field the output schema declares not nullable");
  d.field = first->field_ref();
  // The row is counted from the start of this batch, not from the start of the load.
  d.row = static_cast<std::uint64_t>(first_row);
  return std::unexpected(MssqlWriteError::value_conversion(std::move(d)));
}

// Declared nullability is left out on purpose of this comparison, so a batch that differs from the
// plan in that flag alone passes here, though validate_schema_fields would refuse it.
std::expected<void, MssqlWriteError> validate_batch_columns(const arrow::RecordBatch& batch,
                                                            std::span<const ColumnMapping> mappings) {
  const auto& schema = *batch.schema();
  if (auto ok = check_field_count(static_cast<std::size_t>(schema.num_fields()), mappings); !ok) return ok;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    if (auto ok = check_field_mapping(i, *schema.field(static_cast<int>(i)), mappings[i]); !ok) return ok;
  }
  // Arrow does not verify arrays against the schema when a record batch is made, so an array's
  // type can differ from its field's. The second bound keeps the index valid if there are fewer
  // arrays than fields.
  for (std::size_t i = 0; i < mappings.size() && i < static_cast<std::size_t>(batch.num_columns()); ++i) {
    const auto& type = *batch.column(static_cast<int>(i))->type();
    if (!runtime_type_accepted(type, mappings[i])) return type_mismatch(type, mappings[i]);
  }
  return {};
}

}  // namespace quorvel::arrow_mssql
