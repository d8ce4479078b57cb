#pragma once
// The prepare_target_lifecycle phase: verify (append_existing), create (create_and_load) or create
// a staging table beside the target (replace), each step checked against the lifecycle plan.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "sql_server/planning/schema/target_lifecycle_plan.hpp"
#include "tds_client/client/client.hpp"

namespace quorvel::sql_server {

enum class PreparedTargetAction : std::uint8_t { VerifiedExisting, CreatedTable, CreatedStagingTable };
std::string_view debug_name(PreparedTargetAction action) noexcept;

struct PreparedTarget {
  arrow_mssql::TableName write_target;  // the target, or the staging table for replace
  std::string output_name;
  report::MssqlTargetTable target;  // the final table, also for replace
  std::optional<std::string> display_label;
  report::ConnectionSource connection_source = report::ConnectionSource::ContextDefault;
  report::LoadMode load_mode = report::LoadMode::AppendExisting;
  report::LoadMode lifecycle_load_mode = report::LoadMode::AppendExisting;
  PreparedTargetAction action = PreparedTargetAction::VerifiedExisting;
  bool created_table = false;
};

// What the bulk writer opens on.
struct BulkWriteTarget {
  arrow_mssql::TableName table;
  std::string output_name;
  report::MssqlTargetTable target;
  std::vector<arrow_mssql::ColumnMapping> column_mappings;
  PreparedTargetAction action = PreparedTargetAction::VerifiedExisting;
  bool created_table = false;
};

inline constexpr std::string_view kReplaceSuffix = "__qv_replace_";
inline constexpr std::string_view kBackupSuffix = "__qv_backup_";

// A failed preparation. When the failure cut the reply to its CREATE TABLE short (a stop, a lost
// connection), `in_doubt` is the table that statement may have made: the server may have run it.
struct PrepareFailure {
  PrepareFailure(CoreError e) : error(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  PrepareFailure(CoreError e, std::optional<PreparedTarget> table) : error(std::move(e)), in_doubt(std::move(table)) {}
  CoreError error;
  std::optional<PreparedTarget> in_doubt;
};

asio::awaitable<std::expected<PreparedTarget, PrepareFailure>> prepare_target_lifecycle(
    tds_client::client::TdsClient& client, const SqlTargetPlan& plan);

std::expected<PreparedTarget, CoreError> prepared_target_for_final_table(const SqlTargetPlan& plan,
                                                                        PreparedTargetAction action);
std::expected<PreparedTarget, CoreError> prepared_target_for_staging_table(const SqlTargetPlan& plan,
                                                                          arrow_mssql::TableName staging,
                                                                          PreparedTargetAction action);
std::expected<void, CoreError> require_append_existing_mode(const SqlTargetPlan& plan);
std::expected<void, CoreError> require_create_and_load_mode(const SqlTargetPlan& plan);
std::expected<void, CoreError> require_replace_mode(const SqlTargetPlan& plan);
bool prepared_target_matches_plan(const SqlTargetPlan& plan, const PreparedTarget& prepared);
std::expected<BulkWriteTarget, CoreError> check_prepared_target_matches_plan(const SqlTargetPlan& plan,
                                                                            const PreparedTarget& prepared);
// The target's table name cut to leave room for `suffix` (128 UTF-16 code units at most), in its schema.
std::expected<arrow_mssql::TableName, CoreError> derived_table_name(const SqlTargetPlan& plan, std::string_view suffix);

CoreError prepare_phase_failure(const SqlTargetPlan& plan, std::string message);
// The writer error's display text as the message, the error as the cause.
CoreError prepare_phase_failure(const SqlTargetPlan& plan, const arrow_mssql::MssqlWriteError& error);
CoreError prepared_target_action_error(const SqlTargetPlan& plan, const PreparedTarget& prepared,
                                       std::string_view detail,
                                       std::optional<report::ErrorSource> cause = std::nullopt);

}  // namespace quorvel::sql_server
