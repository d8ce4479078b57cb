#pragma once
// The SQL Server column plan of one output: the output's Arrow schema mapped under the session's
// schema policies, after the output name and field-name checks.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type.h>

#include "arrow_mssql/schema/table_mapping.hpp"
#include "report/connection.hpp"
#include "report/core_error.hpp"

namespace quorvel::sql_server {

using report::CleanupStatus;
using report::CoreError;
using report::MssqlOutputIdentity;
using report::MssqlWritePhase;
using report::MssqlWriteProgress;
using report::MssqlWriteReport;
using report::PhaseTimingReport;

struct MssqlOutputDiagnostic {
  std::string output_name;
  report::DiagnosticSeverity severity = report::DiagnosticSeverity::Warning;
  report::DiagnosticCode code = report::DiagnosticCode::PolicyApplied;
  std::string message;
  std::optional<report::DiagnosticField> field;
  std::optional<std::uint64_t> row;
  friend bool operator==(const MssqlOutputDiagnostic&, const MssqlOutputDiagnostic&) = default;
};

struct TargetSchemaPlan {
  arrow_mssql::SchemaPolicyOptions schema_policy_options;
  MssqlOutputIdentity identity;
  std::vector<arrow_mssql::ColumnMapping> column_mappings;
  std::vector<report::Diagnostic> diagnostics;  // warnings only
  std::vector<MssqlOutputDiagnostic> output_diagnostics;
};

std::expected<TargetSchemaPlan, CoreError> plan_output_schema(const arrow::Schema& output_schema,
                                                              const report::ResolvedOutputTarget& target,
                                                              const arrow_mssql::SchemaPolicyOptions& options);

std::expected<void, CoreError> check_unique_output_fields(std::string_view output_name, const arrow::Schema& schema);

MssqlOutputDiagnostic output_diagnostic(std::string_view output_name, const report::Diagnostic& diagnostic);
std::vector<MssqlOutputDiagnostic> collect_output_diagnostics(const std::vector<report::Diagnostic>& diagnostics,
                                                              std::string_view output_name);

}  // namespace quorvel::sql_server
