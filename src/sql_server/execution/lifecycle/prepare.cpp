/*
 * Brings the target of a write into the state its bulk load needs: an existing table confirmed,
 * the target created, or a staging table created beside it. The load mode picks the branch in
 * prepare_target_lifecycle, and each branch starts with probe_target before it changes anything on
 * the server. The result is a PreparedTarget; a CREATE TABLE that failed without a server's answer
 * adds the table that may exist, for cleanup to settle. Before the bulk writer opens,
 * check_prepared_target_matches_plan compares the PreparedTarget with the plan again.
 */
#include "sql_server/execution/lifecycle/prepare.hpp"

#include <format>

#include "sql_server/execution/lifecycle/utf16_units.hpp"
#include "sql_server/execution/lifecycle/statements.hpp"
#include "sql_server/execution/write_failure.hpp"

namespace quorvel::sql_server {

using report::LoadMode;

namespace {


// Used where the plan, the load mode and the requested action contradict each other. Unlike
// prepare_phase_failure it carries no progress and no cleanup status.
CoreError lifecycle_error(const SqlTargetPlan& plan, std::string message) {
  return CoreError(CoreError::MssqlLifecyclePlanning{plan.identity().output_name, std::move(message)});
}

// A server's answer says the statement did not run; any other failure (a stop, a lost connection,
// a reply that did not decode) leaves it unknown.
bool refused_by_server(const arrow_mssql::MssqlWriteError& error) {
  // An error that holds another alternative yields null here and counts as not refused, so the
  // table stays in doubt.
  const auto* exec = error.get<arrow_mssql::MssqlWriteError::SqlExecution>();
  return exec != nullptr && exec->source.kind() == tds::TdsError::Kind::Server;
}

// The failure of a CREATE TABLE of `table`, with the table when the statement may have run.
PrepareFailure create_failure(const SqlTargetPlan& plan, const arrow_mssql::MssqlWriteError& error,
                              std::expected<PreparedTarget, CoreError> table) {
  PrepareFailure failure(prepare_phase_failure(plan, error));
  // Both conditions matter: after a refusal there is no table of ours to look for, and without a
  // description cleanup would have no name to check. If `table` holds an error, the CREATE TABLE
  // failure is still the one reported.
  if (!refused_by_server(error) && table) failure.in_doubt = std::move(*table);
  return failure;
}

// Error 2714 is SQL Server's answer when an object of that name already exists. This is narrower
// than refused_by_server: another server error, such as a denied permission, would meet the next
// candidate name too, so it ends the staging search.
bool name_already_taken(const arrow_mssql::MssqlWriteError& error) {
  const auto* exec = error.get<arrow_mssql::MssqlWriteError::SqlExecution>();
  return exec != nullptr && exec->source.kind() == tds::TdsError::Kind::Server && exec->source.token().code == 2714;
}

// The one pairing of load modes with actions, against which check_prepared_action_load_mode tests
// what a caller asks for. The return after the switch covers a value outside the three modes.
PreparedTargetAction action_of(LoadMode mode) {
  switch (mode) {
    case LoadMode::AppendExisting: return PreparedTargetAction::VerifiedExisting;
    case LoadMode::CreateAndLoad: return PreparedTargetAction::CreatedTable;
    case LoadMode::Replace: return PreparedTargetAction::CreatedStagingTable;
  }
  return PreparedTargetAction::VerifiedExisting;
}

// Fills everything in a PreparedTarget except write_target, which the two callers set afterwards.
// The identity fields are copied so that prepared_target_matches_plan can compare them later. For
// example, CreateAndLoad with VerifiedExisting fails here, because action_of gives CreatedTable.
std::expected<PreparedTarget, CoreError> check_prepared_action_load_mode(const SqlTargetPlan& plan,
                                                                        PreparedTargetAction action) {
  const auto& id = plan.identity();
  if (action_of(id.load_mode) != action) return std::unexpected(lifecycle_error(plan, "prepared target action does not match load mode"));
  PreparedTarget out;
  out.output_name = id.output_name;
  out.target = id.target_table;
  out.display_label = id.display_label;
  out.connection_source = id.connection_source;
  out.load_mode = id.load_mode;
  out.lifecycle_load_mode = plan.lifecycle.load_mode;
  out.action = action;
  // True for the target made by create-and-load and for the staging table of replace. It marks a
  // table this call owns; a verified existing table holds someone else's data.
  out.created_table = action != PreparedTargetAction::VerifiedExisting;
  return out;
}

std::expected<void, CoreError> require_mode(const SqlTargetPlan& plan, LoadMode mode, std::string_view message) {
  if (plan.identity().load_mode == mode) return {};
  return std::unexpected(lifecycle_error(plan, std::string(message)));
}

// The validated name travels with the answer, so later messages and statements use exactly the
// name that was looked up.
struct TargetProbe {
  arrow_mssql::TableName name;
  bool exists = false;
};

// The checks every mode makes before it looks at the target: its load mode, the stages it needs,
// the target's name; then the existence query.
asio::awaitable<std::expected<TargetProbe, CoreError>> probe_target(tds_client::client::TdsClient& client,
                                                                    const SqlTargetPlan& plan,
                                                                    std::expected<void, CoreError> mode_check,
                                                                    bool creates_table) {
  // The caller has already evaluated the mode check as an argument; it is reported first, before
  // any query goes out.
  if (!mode_check) co_return std::unexpected(std::move(mode_check.error()));
  if (auto ok = require_lifecycle_stage(plan, TargetLifecycleStage::TargetTableExistenceProbe); !ok) co_return std::unexpected(ok.error());
  // Checked ahead of the query, so a plan that does not allow creation fails without a round trip
  // to the server.
  if (creates_table) {
    if (auto ok = require_lifecycle_stage(plan, TargetLifecycleStage::CreateTableDdlExecution); !ok) co_return std::unexpected(ok.error());
  }
  auto name = validated_target_name(plan.identity().output_name, plan.identity().target_table);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto exists = co_await query_target_exists(client, *name);
  // A failed query is an error and not an absent table; taken as absent, it would let
  // create-and-load go on to its CREATE TABLE.
  if (!exists) co_return std::unexpected(prepare_phase_failure(plan, exists.error()));
  co_return TargetProbe{std::move(*name), *exists};
}

// Fails with a plain CoreError instead of a PrepareFailure: it sends no CREATE TABLE, so no table
// can be left in doubt.
asio::awaitable<std::expected<PreparedTarget, CoreError>> prepare_append(tds_client::client::TdsClient& client,
                                                                         const SqlTargetPlan& plan) {
  auto probe = co_await probe_target(client, plan, require_append_existing_mode(plan), false);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (!probe->exists) {
    co_return std::unexpected(prepare_phase_failure(
        plan, std::format("append-existing target table {} does not exist", arrow_mssql::quote_table_name(probe->name))));
  }
  co_return prepared_target_for_final_table(plan, PreparedTargetAction::VerifiedExisting);
}

// The probe gives a readable message for an existing target but does not reserve the name. If
// another session creates the table before our statement runs, the server refuses it, in_doubt
// stays empty, and the other session's table is not taken for ours.
asio::awaitable<std::expected<PreparedTarget, PrepareFailure>> prepare_create(tds_client::client::TdsClient& client,
                                                                         const SqlTargetPlan& plan) {
  auto probe = co_await probe_target(client, plan, require_create_and_load_mode(plan), true);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (probe->exists) {
    co_return std::unexpected(prepare_phase_failure(
        plan, std::format("create-and-load target table {} already exists", arrow_mssql::quote_table_name(probe->name))));
  }
  if (!plan.ddl.planned_create_table_sql) {
    co_return std::unexpected(prepare_phase_failure(plan, "create-and-load target preparation requires planned create-table SQL"));
  }
  auto created = co_await execute_lifecycle_statement(client, *plan.ddl.planned_create_table_sql);
  if (!created) {
    // The same description a success would return is built here for the failure, where it names
    // the table that may exist.
    co_return std::unexpected(
        create_failure(plan, created.error(), prepared_target_for_final_table(plan, PreparedTargetAction::CreatedTable)));
  }
  co_return prepared_target_for_final_table(plan, PreparedTargetAction::CreatedTable);
}

asio::awaitable<std::expected<PreparedTarget, PrepareFailure>> prepare_replace(tds_client::client::TdsClient& client,
                                                                          const SqlTargetPlan& plan) {
  // Only a failing query stops here: the swap handles a present and an absent target alike.
  auto probe = co_await probe_target(client, plan, require_replace_mode(plan), true);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // A concurrent load of the same target may take a free name between the probe and CREATE TABLE:
  // the server refuses the name (2714) and the search goes on with the next one.
  std::optional<arrow_mssql::TableName> staging;
  // The candidates for a target named Orders are Orders__qv_replace_0 to Orders__qv_replace_99. If
  // 0 exists and 1 is refused with 2714, the loop creates 2 and stops, because `staging` is then
  // set.
  for (int n = 0; n < 100 && !staging; ++n) {
    auto candidate = derived_table_name(plan, std::format("{}{}", kReplaceSuffix, n));
    if (!candidate) co_return std::unexpected(std::move(candidate.error()));
    auto taken = co_await query_target_exists(client, *candidate);
    if (!taken) co_return std::unexpected(prepare_phase_failure(plan, taken.error()));
    if (*taken) continue;
    // The statement is built here and not read from the plan's planned_create_table_sql, since the
    // staging name is known only at this point. The columns come from the same mappings the bulk
    // load uses.
    auto created = co_await execute_lifecycle_statement(client, arrow_mssql::create_table_sql(*candidate, plan.schema.column_mappings));
    if (created) {
      staging = std::move(*candidate);
    } else if (!name_already_taken(created.error())) {
      // A connection lost while creating Orders__qv_replace_3 puts that table in in_doubt. The
      // search must not go on to 4, or the first table could be left behind unnamed.
      co_return std::unexpected(create_failure(
          plan, created.error(),
          prepared_target_for_staging_table(plan, std::move(*candidate), PreparedTargetAction::CreatedStagingTable)));
    }
  }
  // Reached when all 100 names were found taken or refused with 2714, so no table of this call
  // exists.
  if (!staging) co_return std::unexpected(prepare_phase_failure(plan, "could not find an available replace staging table name"));
  co_return prepared_target_for_staging_table(plan, std::move(*staging), PreparedTargetAction::CreatedStagingTable);
}

}  // namespace

// The text goes into the messages of prepared_target_action_error; a value outside the enumerators
// gives an empty name.
std::string_view debug_name(PreparedTargetAction action) noexcept {
  switch (action) {
    case PreparedTargetAction::VerifiedExisting: return "VerifiedExisting";
    case PreparedTargetAction::CreatedTable: return "CreatedTable";
    case PreparedTargetAction::CreatedStagingTable: return "CreatedStagingTable";
  }
  return "";
}

std::expected<void, CoreError> require_append_existing_mode(const SqlTargetPlan& plan) {
  return require_mode(plan, LoadMode::AppendExisting, "append-existing target preparation requires append-existing load mode");
}
std::expected<void, CoreError> require_create_and_load_mode(const SqlTargetPlan& plan) {
  return require_mode(plan, LoadMode::CreateAndLoad, "create-and-load target preparation requires create-and-load load mode");
}
std::expected<void, CoreError> require_replace_mode(const SqlTargetPlan& plan) {
  return require_mode(plan, LoadMode::Replace, "replace target preparation requires replace load mode");
}

// Sends nothing to the server: it describes the target as prepared, so callers use it once the
// table is verified or created, or to name one in doubt.
std::expected<PreparedTarget, CoreError> prepared_target_for_final_table(const SqlTargetPlan& plan,
                                                                        PreparedTargetAction action) {
  auto name = validated_target_name(plan.identity().output_name, plan.identity().target_table);
  if (!name) return std::unexpected(std::move(name.error()));
  auto out = check_prepared_action_load_mode(plan, action);
  if (out) out->write_target = std::move(*name);
  return out;
}

// The staging name is taken as given, because derived_table_name has validated it already.
std::expected<PreparedTarget, CoreError> prepared_target_for_staging_table(const SqlTargetPlan& plan,
                                                                          arrow_mssql::TableName staging,
                                                                          PreparedTargetAction action) {
  auto out = check_prepared_action_load_mode(plan, action);
  if (out) out->write_target = std::move(staging);
  return out;
}

asio::awaitable<std::expected<PreparedTarget, PrepareFailure>> prepare_target_lifecycle(
    tds_client::client::TdsClient& client, const SqlTargetPlan& plan) {
  switch (plan.identity().load_mode) {
    case LoadMode::AppendExisting: {
      // The error converts through PrepareFailure's one-argument constructor, which leaves
      // in_doubt empty. The other two branches return that type themselves.
      auto verified = co_await prepare_append(client, plan);
      if (!verified) co_return std::unexpected(std::move(verified.error()));
      co_return std::move(*verified);
    }
    case LoadMode::CreateAndLoad: co_return co_await prepare_create(client, plan);
    case LoadMode::Replace: co_return co_await prepare_replace(client, plan);
  }
  co_return std::unexpected(lifecycle_error(plan, "unknown load mode"));
}

// write_target, action and created_table are left out because they are results of the preparation.
// For replace, write_target differs from the plan's target by design, so comparing it would reject
// every staging table.
bool prepared_target_matches_plan(const SqlTargetPlan& plan, const PreparedTarget& p) {
  const auto& id = plan.identity();
  return p.output_name == id.output_name && p.target == id.target_table && p.load_mode == id.load_mode &&
         p.connection_source == id.connection_source && p.display_label == id.display_label &&
         p.lifecycle_load_mode == plan.lifecycle.load_mode;
}

std::expected<BulkWriteTarget, CoreError> check_prepared_target_matches_plan(const SqlTargetPlan& plan,
                                                                            const PreparedTarget& prepared) {
  if (!prepared_target_matches_plan(plan, prepared)) {
    return std::unexpected(prepared_target_action_error(plan, prepared, "prepared target does not match output plan"));
  }
  if (!lifecycle_allows(plan.lifecycle, TargetLifecycleStage::BulkWriterConstruction)) {
    return std::unexpected(
        prepared_target_action_error(plan, prepared, "target lifecycle plan does not allow BulkWriterConstruction"));
  }
  // The column mappings come from the plan, as a PreparedTarget has none; the match check above is
  // what ties the two together.
  return BulkWriteTarget{prepared.write_target, prepared.output_name, prepared.target,
                         plan.schema.column_mappings, prepared.action, prepared.created_table};
}

// With the suffix __qv_replace_0, 14 units long, the first 114 units of the table name are kept;
// with __qv_replace_10 it is 113. Targets that differ only after the cut share candidates, and the
// callers' numbered search steps past the taken ones.
std::expected<arrow_mssql::TableName, CoreError> derived_table_name(const SqlTargetPlan& plan, std::string_view suffix) {
  const auto& target = plan.identity().target_table;
  const std::size_t k = utf16_units(suffix);
  // The subtraction is unsigned: without the test a suffix over 128 units would wrap to a huge
  // `keep` instead of 0.
  const std::size_t keep = k > 128 ? 0 : 128 - k;
  report::MssqlTargetTable derived{target.schema, std::string(first_utf16_units(target.table, keep)) + std::string(suffix)};
  return validated_target_name(plan.identity().output_name, derived);
}

// No rows have been sent in this phase, so the progress rules out a partial write. The cleanup
// status follows from the load mode alone.
CoreError prepare_phase_failure(const SqlTargetPlan& plan, std::string message) {
  return write_phase_failure(plan, MssqlWritePhase::PrepareTargetLifecycle,
                             nothing_written_progress(false, cleanup_not_run_status(plan.identity().load_mode)),
                             std::move(message));
}

CoreError prepare_phase_failure(const SqlTargetPlan& plan, const arrow_mssql::MssqlWriteError& error) {
  return write_phase_failure(plan, MssqlWritePhase::PrepareTargetLifecycle,
                             nothing_written_progress(false, cleanup_not_run_status(plan.identity().load_mode)), error);
}

// Reported under InitializeWriter, since the preparation has finished by then and the writer has
// not started; batch shaping and validation are therefore marked as not executed.
CoreError prepared_target_action_error(const SqlTargetPlan& plan, const PreparedTarget& prepared,
                                       std::string_view detail, std::optional<report::ErrorSource> cause) {
  MssqlWriteProgress p;
  p.batch_shaping = {report::PhaseStatus::not_started(report::ValidationReason::NotExecuted), 0, 0, 0, 0};
  p.validation_status = report::ValidationStatus::skipped(report::ValidationReason::NotExecuted);
  // A table this call made still exists at this point and is yet to be dropped; for a verified
  // table there is nothing to clean up.
  p.cleanup = prepared.created_table ? CleanupStatus::NotAttempted : CleanupStatus::NotApplicable;
  return write_phase_failure(plan, MssqlWritePhase::InitializeWriter, std::move(p),
                             std::format("prepared target action {}: {}", debug_name(prepared.action), detail),
                             std::move(cause));
}

}  // namespace quorvel::sql_server
