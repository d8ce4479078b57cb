#pragma once
// What may happen at an output's target: the DDL plan and the side-effect stages allowed by load
// mode, derived from the schema plan. Pure; contacts no server.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "arrow_mssql/connection.hpp"
#include "sql_server/planning/schema/target_schema_plan.hpp"

namespace quorvel::sql_server {

enum class TargetLifecycleStage : std::uint8_t {
  DeltaSourceScanExecution,
  DataFusionPhysicalPlanExecution,
  SqlServerConnectionAttempt,
  TargetTableExistenceProbe,
  CreateTableDdlExecution,
  BulkWriterConstruction,
  RecordBatchHandoffPolling,
};
std::string_view debug_name(TargetLifecycleStage stage) noexcept;

struct TargetDdlPlan {
  MssqlOutputIdentity identity;
  std::optional<std::string> planned_create_table_sql;  // create_and_load only
  bool create_table_sql_present = false;                // create_and_load and replace
};

struct TargetLifecyclePlan {
  MssqlOutputIdentity identity;
  std::span<const TargetLifecycleStage> allowed_stages;  // a constant list per load mode
  bool create_table_sql_required = false;
  bool create_table_sql_present = false;
  bool executable_in_mvp = true;
  report::LoadMode load_mode = report::LoadMode::AppendExisting;
};

struct SqlTargetPlan {
  TargetSchemaPlan schema;
  TargetDdlPlan ddl;
  TargetLifecyclePlan lifecycle;

  const MssqlOutputIdentity& identity() const noexcept { return schema.identity; }
};

std::expected<SqlTargetPlan, CoreError> plan_target_lifecycle(TargetSchemaPlan schema);
std::expected<TargetDdlPlan, CoreError> plan_create_table_sql(const TargetSchemaPlan& schema);
std::expected<TargetLifecyclePlan, CoreError> check_lifecycle_plan(const TargetSchemaPlan& schema,
                                                                  const TargetDdlPlan* ddl);
// The target's identifiers validated (schema first); failures are MssqlDdlTargetIdentifier.
std::expected<arrow_mssql::TableName, CoreError> validated_target_name(std::string_view output_name,
                                                                      const report::MssqlTargetTable& target);
std::expected<void, CoreError> require_lifecycle_stage(const SqlTargetPlan& plan, TargetLifecycleStage stage);
bool lifecycle_allows(const TargetLifecyclePlan& plan, TargetLifecycleStage stage) noexcept;

}  // namespace quorvel::sql_server
