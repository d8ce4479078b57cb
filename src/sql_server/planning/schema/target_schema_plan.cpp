#include "sql_server/planning/schema/target_schema_plan.hpp"

#include <unordered_map>

#include "arrow_mssql/observability/schema.hpp"
#include "support/unicode_space.hpp"

namespace quorvel::sql_server {

std::expected<void, CoreError> check_unique_output_fields(std::string_view output_name, const arrow::Schema& schema) {
  std::unordered_map<std::string_view, std::uint64_t> first;
  first.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (int i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name();
    auto [it, inserted] = first.emplace(name, static_cast<std::uint64_t>(i));
    if (!inserted) {
      return std::unexpected(CoreError(CoreError::DuplicateMssqlOutputField{
          std::string(output_name), name, it->second, static_cast<std::uint64_t>(i)}));
    }
  }
  return {};
}

MssqlOutputDiagnostic output_diagnostic(std::string_view output_name, const report::Diagnostic& d) {
  return {std::string(output_name), d.severity, d.code, d.message, d.field, d.row};
}

std::vector<MssqlOutputDiagnostic> collect_output_diagnostics(const std::vector<report::Diagnostic>& diagnostics,
                                                              std::string_view output_name) {
  std::vector<MssqlOutputDiagnostic> out;
  out.reserve(diagnostics.size());
  for (const auto& d : diagnostics) out.push_back(output_diagnostic(output_name, d));
  return out;
}

std::expected<TargetSchemaPlan, CoreError> plan_output_schema(const arrow::Schema& output_schema,
                                                              const report::ResolvedOutputTarget& target,
                                                              const arrow_mssql::SchemaPolicyOptions& options) {
  const std::string& name = target.output_name;
  if (support::is_blank(name) || name == report::kUnnamedOutput) {
    return std::unexpected(
        CoreError(CoreError::InvalidMssqlOutputIdentity{name, "selected output name must be provided"}));
  }
  if (auto unique = check_unique_output_fields(name, output_schema); !unique) return std::unexpected(unique.error());

  auto observer = arrow_mssql::schema_planning_started(static_cast<std::uint64_t>(output_schema.num_fields()),
                                                      arrow_mssql::kCompatibilityLevel, options);
  auto mapped = arrow_mssql::schema_planning_finished(observer, arrow_mssql::plan_table_mapping(output_schema, options));
  if (!mapped) {
    auto& error = mapped.error();
    if (const auto* planning = error.get<arrow_mssql::MssqlWriteError::Planning>()) {
      return std::unexpected(CoreError(CoreError::MssqlSchemaPlanning{name, planning->diagnostics}));
    }
    return std::unexpected(
        CoreError(CoreError::MssqlSchemaPlanningFailed{name, report::to_error_source(std::move(error))}));
  }
  TargetSchemaPlan plan{options, report::output_identity_of(target), std::move(mapped->mappings),
                        std::move(mapped->diagnostics), {}};
  plan.output_diagnostics = collect_output_diagnostics(plan.diagnostics, name);
  return plan;
}

}  // namespace quorvel::sql_server
