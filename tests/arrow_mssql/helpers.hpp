/*
 * Supplies the starting values for planning checks: a policy set that picks a converting option
 * where there is a choice, which a test can copy and tighten field by field, and a column mapping
 * built from a few arguments.
 */
#pragma once
// Small builders shared by the mapping tests.
#include <memory>
#include <string>

#include <arrow/type.h>

#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"

namespace quorvel::arrow_mssql::test {

inline SchemaPolicyOptions permissive_policies() {
  return SchemaPolicyOptions{StringPolicy::nvarchar_max(),        BinaryPolicy::varbinary_max(),
                             TimezonePolicy::DateTimeOffset,      NanosecondPolicy::RoundTo100ns,
                             UInt64Policy::Decimal20_0,           DecimalPolicy::NormalizeNegativeScale,
                             Decimal256Policy::CheckedDowncast,   FloatPolicy::RejectNonFinite,
                             Date64Policy::TimestampDateTime2};
}

inline ColumnMapping mapping(std::string name, std::shared_ptr<arrow::DataType> type, PlannedSqlServerType sql,
                             std::size_t index = 0, bool nullable = true) {
  // `name` fills both the Arrow and the SQL side, so it is copied twice; `nullable` likewise sets
  // both sides.
  return ColumnMapping{name, std::move(type), index, nullable, name, sql, nullable};
}

}  // namespace quorvel::arrow_mssql::test
