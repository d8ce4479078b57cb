#pragma once
// Planning an Arrow schema into SQL Server columns under the type policies.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "arrow_mssql/connection.hpp"
#include "arrow_mssql/diagnostic.hpp"
#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"

namespace quorvel::arrow_mssql {

struct ColumnMapping {
  std::string arrow_name;
  std::shared_ptr<arrow::DataType> arrow_data_type;
  std::size_t arrow_field_index = 0;
  bool arrow_nullable = true;
  std::string mssql_name;  // the Arrow name, after validate_identifier
  PlannedSqlServerType mssql_type;
  bool mssql_nullable = true;  // = arrow_nullable

  FieldRef field_ref() const { return FieldRef{arrow_name, arrow_field_index}; }
};

struct TableMapping {
  std::vector<ColumnMapping> mappings;
  std::vector<Diagnostic> diagnostics;  // never an Error
};

// Every field is examined; any Error finding fails with Planning carrying all of them in field order.
std::expected<TableMapping, MssqlWriteError> plan_table_mapping(const arrow::Schema& schema,
                                                                const SchemaPolicyOptions& policies);
std::expected<TableMapping, MssqlWriteError> plan_table_mapping(std::span<const std::shared_ptr<arrow::Field>> fields,
                                                                const SchemaPolicyOptions& policies);

std::expected<PlannedSqlServerType, Diagnostic> plan_arrow_field_type(std::size_t index, const arrow::Field& field,
                                                                      const SchemaPolicyOptions& policies);
// Precision and scale as Arrow declares them (scale may be outside i8; it is then refused).
std::expected<PlannedSqlServerType, Diagnostic> plan_decimal_type(std::int32_t precision, std::int32_t scale,
                                                                  DecimalPolicy policy, std::size_t index,
                                                                  const arrow::Field& field);

std::string create_table_sql(const TableName& name, std::span<const ColumnMapping> mappings);

}  // namespace quorvel::arrow_mssql
