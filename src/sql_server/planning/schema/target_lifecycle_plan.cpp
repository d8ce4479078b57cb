#include "sql_server/planning/schema/target_lifecycle_plan.hpp"

#include <array>
#include <format>

namespace quorvel::sql_server {

using report::LoadMode;

namespace {

using Stage = TargetLifecycleStage;
constexpr std::array kAppendStages{Stage::SqlServerConnectionAttempt, Stage::TargetTableExistenceProbe,
                                   Stage::BulkWriterConstruction,     Stage::DeltaSourceScanExecution,
                                   Stage::DataFusionPhysicalPlanExecution, Stage::RecordBatchHandoffPolling};
constexpr std::array kCreateStages{Stage::SqlServerConnectionAttempt,      Stage::TargetTableExistenceProbe,
                                   Stage::CreateTableDdlExecution,         Stage::BulkWriterConstruction,
                                   Stage::DeltaSourceScanExecution,        Stage::DataFusionPhysicalPlanExecution,
                                   Stage::RecordBatchHandoffPolling};

CoreError lifecycle_error(const TargetSchemaPlan& schema, std::string message) {
  return CoreError(CoreError::MssqlLifecyclePlanning{schema.identity.output_name, std::move(message)});
}

bool same_target(const MssqlOutputIdentity& a, const MssqlOutputIdentity& b) {
  return a.output_name == b.output_name && a.target_table == b.target_table &&
         a.connection_source == b.connection_source && a.display_label == b.display_label;
}

}  // namespace

std::string_view debug_name(TargetLifecycleStage stage) noexcept {
  switch (stage) {
    case Stage::DeltaSourceScanExecution: return "DeltaSourceScanExecution";
    case Stage::DataFusionPhysicalPlanExecution: return "DataFusionPhysicalPlanExecution";
    case Stage::SqlServerConnectionAttempt: return "SqlServerConnectionAttempt";
    case Stage::TargetTableExistenceProbe: return "TargetTableExistenceProbe";
    case Stage::CreateTableDdlExecution: return "CreateTableDdlExecution";
    case Stage::BulkWriterConstruction: return "BulkWriterConstruction";
    case Stage::RecordBatchHandoffPolling: return "RecordBatchHandoffPolling";
  }
  return "";
}

std::expected<arrow_mssql::TableName, CoreError> validated_target_name(std::string_view output_name,
                                                                      const report::MssqlTargetTable& target) {
  arrow_mssql::TableName name;
  if (target.schema) {
    if (auto schema = arrow_mssql::validate_identifier(*target.schema); !schema) {
      return std::unexpected(CoreError(
          CoreError::MssqlDdlTargetIdentifier{std::string(output_name), report::to_error_source(std::move(schema.error()))}));
    }
    name.schema = *target.schema;
  }
  if (auto table = arrow_mssql::validate_identifier(target.table); !table) {
    return std::unexpected(CoreError(
        CoreError::MssqlDdlTargetIdentifier{std::string(output_name), report::to_error_source(std::move(table.error()))}));
  }
  name.table = target.table;
  return name;
}

std::expected<TargetDdlPlan, CoreError> plan_create_table_sql(const TargetSchemaPlan& schema) {
  TargetDdlPlan ddl{schema.identity, std::nullopt, false};
  const LoadMode mode = schema.identity.load_mode;
  if (mode == LoadMode::AppendExisting) return ddl;
  if (schema.column_mappings.empty()) {
    return std::unexpected(CoreError(CoreError::MssqlDdlPlanning{
        schema.identity.output_name, "create-table DDL requires at least one schema mapping"}));
  }
  auto name = validated_target_name(schema.identity.output_name, schema.identity.target_table);
  if (!name) return std::unexpected(std::move(name.error()));
  if (mode == LoadMode::CreateAndLoad) ddl.planned_create_table_sql = arrow_mssql::create_table_sql(*name, schema.column_mappings);
  ddl.create_table_sql_present = true;
  return ddl;
}

std::expected<TargetLifecyclePlan, CoreError> check_lifecycle_plan(const TargetSchemaPlan& schema,
                                                                  const TargetDdlPlan* ddl) {
  if (ddl != nullptr && !same_target(ddl->identity, schema.identity)) {
    return std::unexpected(lifecycle_error(schema, "schema plan and DDL plan targets must match"));
  }
  const bool has_sql = ddl != nullptr && ddl->planned_create_table_sql.has_value();
  TargetLifecyclePlan plan;
  plan.identity = schema.identity;
  plan.load_mode = schema.identity.load_mode;
  plan.executable_in_mvp = true;
  switch (schema.identity.load_mode) {
    case LoadMode::AppendExisting:
      if (has_sql) return std::unexpected(lifecycle_error(schema, "append-existing lifecycle must not carry create-table SQL"));
      plan.allowed_stages = kAppendStages;
      break;
    case LoadMode::CreateAndLoad:
      if (!has_sql) return std::unexpected(lifecycle_error(schema, "create-and-load lifecycle requires planned create-table SQL"));
      plan.allowed_stages = kCreateStages;
      plan.create_table_sql_required = plan.create_table_sql_present = true;
      break;
    case LoadMode::Replace:
      if (ddl == nullptr || !ddl->create_table_sql_present) {
        return std::unexpected(lifecycle_error(schema, "replace lifecycle requires planned create-table SQL"));
      }
      plan.allowed_stages = kCreateStages;
      plan.create_table_sql_required = true;
      plan.create_table_sql_present = ddl->create_table_sql_present;
      break;
  }
  return plan;
}

std::expected<SqlTargetPlan, CoreError> plan_target_lifecycle(TargetSchemaPlan schema) {
  auto ddl = plan_create_table_sql(schema);
  if (!ddl) return std::unexpected(std::move(ddl.error()));
  auto lifecycle = check_lifecycle_plan(schema, &*ddl);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  return SqlTargetPlan{std::move(schema), std::move(*ddl), std::move(*lifecycle)};
}

bool lifecycle_allows(const TargetLifecyclePlan& plan, TargetLifecycleStage stage) noexcept {
  for (auto s : plan.allowed_stages) {
    if (s == stage) return true;
  }
  return false;
}

std::expected<void, CoreError> require_lifecycle_stage(const SqlTargetPlan& plan, TargetLifecycleStage stage) {
  if (lifecycle_allows(plan.lifecycle, stage)) return {};
  return std::unexpected(
      lifecycle_error(plan.schema, std::format("target lifecycle plan does not allow {}", debug_name(stage))));
}

}  // namespace quorvel::sql_server
