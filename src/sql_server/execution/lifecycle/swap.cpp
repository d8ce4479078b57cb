/*
 * Puts a loaded staging table in the target's place within one transaction, and drops a created
 * table when a write has failed. swap_replace_target checks the prepared target, finds a free
 * backup name and sends the batch from build_replace_swap_sql. Its failure records whether the
 * swap may have committed, because the staging name may then no longer belong to this load.
 */
#include "sql_server/execution/lifecycle/swap.hpp"

#include <format>

#include "report/dry_run.hpp"
#include "sql_server/execution/lifecycle/utf16_units.hpp"
#include "sql_server/execution/lifecycle/statements.hpp"
#include "sql_server/execution/write_failure.hpp"

namespace quorvel::sql_server {

namespace {


// A batch answered with a server error has rolled back (XACT_ABORT and the CATCH block); only a
// failure without an answer leaves open whether COMMIT ran.
bool swap_may_have_committed(const arrow_mssql::MssqlWriteError& error) {
  // The doubtful cases count as possibly committed: a lost connection gives true, while the
  // batch's own THROW 51000 arrives as a server error and gives false.
  const auto* exec = error.innermost().get<arrow_mssql::MssqlWriteError::SqlExecution>();
  return exec == nullptr || exec->source.kind() != tds::TdsError::Kind::Server;
}

}  // namespace

std::string quote_swap_nvarchar_literal(std::string_view text) { return arrow_mssql::quote_nvarchar_literal(text); }

// Loads that replace the same target must arrive at the same text, as it is the name they lock on.
// sp_getapplock takes at most 255 characters: a longer name keeps 238 units, then a colon and 16
// hex digits. The hash covers the whole name, so targets alike in their first 238 units still get
// different locks.
std::string replace_lock_resource(const arrow_mssql::TableName& target) {
  std::string resource = "quorvel:replace:" + arrow_mssql::quote_table_name(target);
  if (utf16_units(resource) <= 255) return resource;
  return std::string(first_utf16_units(resource, 238)) + ":" + report::fnv1a64_hex(resource);
}

std::string build_replace_swap_sql(const arrow_mssql::TableName& target, const arrow_mssql::TableName& staging,
                                   const arrow_mssql::TableName& backup) {
  const std::string resource = quote_swap_nvarchar_literal(replace_lock_resource(target));
  const std::string staging_lit = quote_swap_nvarchar_literal(arrow_mssql::quote_table_name(staging));
  const std::string backup_lit = quote_swap_nvarchar_literal(arrow_mssql::quote_table_name(backup));
  const std::string target_lit = quote_swap_nvarchar_literal(arrow_mssql::quote_table_name(target));
  const std::string backup_name = quote_swap_nvarchar_literal(backup.table);
  const std::string target_name = quote_swap_nvarchar_literal(target.table);
  const std::string backup_table = arrow_mssql::quote_table_name(backup);
  std::string out;
  // With XACT_ABORT a run-time error cannot leave the transaction open and committable halfway
  // through the renames.
  out += "SET XACT_ABORT ON;\n";
  out += "BEGIN TRY\n";
  out += "    BEGIN TRANSACTION;\n";
  out += "    DECLARE @quorvel_lock_result int;\n";
  // The transaction owns the lock, so COMMIT or ROLLBACK releases it. A timeout of 0 makes a
  // second swap of the same target fail at once with a negative result instead of queueing.
  out += std::format(
      "    EXEC @quorvel_lock_result = sys.sp_getapplock @Resource = {}, @LockMode = 'Exclusive', @LockOwner = "
      "'Transaction', @LockTimeout = 0;\n",
      resource);
  out += "    IF @quorvel_lock_result < 0\n";
  out += "        THROW 51000, 'Quorvel replace lock was not acquired', 1;\n";
  // The names were looked up before this transaction began, so staging, backup and target are
  // tested again under the lock.
  out += std::format("    IF OBJECT_ID({}, N'U') IS NULL\n", staging_lit);
  out += "        THROW 51002, 'Quorvel replace staging table is missing', 1;\n";
  out += std::format("    IF OBJECT_ID({}, N'U') IS NOT NULL\n", backup_lit);
  out += "        THROW 51003, 'Quorvel replace backup table already exists', 1;\n";
  out += std::format("    IF OBJECT_ID({}, N'U') IS NOT NULL\n", target_lit);
  out += "    BEGIN\n";
  // The target has to give up its name before the staging table can take it. @objname is a quoted,
  // schema-qualified name, but @newname is the bare table name: sp_rename takes it literally, and
  // brackets would become part of the name.
  out += std::format("        EXEC sys.sp_rename @objname = {}, @newname = {}, @objtype = 'OBJECT';\n", target_lit, backup_name);
  out += std::format("        EXEC sys.sp_rename @objname = {}, @newname = {}, @objtype = 'OBJECT';\n", staging_lit, target_name);
  // The old table goes last, inside the transaction, so a failed DROP also undoes both renames.
  out += std::format("        DROP TABLE {};\n", backup_table);
  out += "    END\n";
  out += "    ELSE\n";
  out += "    BEGIN\n";
  out += std::format("        EXEC sys.sp_rename @objname = {}, @newname = {}, @objtype = 'OBJECT';\n", staging_lit, target_name);
  out += "    END\n";
  out += "    COMMIT TRANSACTION;\n";
  out += "END TRY\n";
  out += "BEGIN CATCH\n";
  out += "    IF @@TRANCOUNT > 0\n";
  out += "        ROLLBACK TRANSACTION;\n";
  // Rethrows the original error, so the client receives a server error and swap_may_have_committed
  // can answer false.
  out += "    THROW;\n";
  out += "END CATCH;";
  return out;
}

// Cleanup is marked NotAttempted because the staging table may still be there when the swap fails.
CoreError swap_phase_failure(const SqlTargetPlan& plan, std::string message, bool partial_write_possible,
                             std::optional<report::ErrorSource> cause) {
  auto progress = nothing_written_progress(partial_write_possible, CleanupStatus::NotAttempted);
  return write_phase_failure(plan, MssqlWritePhase::SwapTarget, std::move(progress), std::move(message),
                             std::move(cause));
}

CoreError cleanup_phase_failure(const SqlTargetPlan& plan, std::string message,
                                std::optional<report::ErrorSource> cause) {
  return write_phase_failure(plan, MssqlWritePhase::Cleanup, nothing_written_progress(false, CleanupStatus::Failed),
                             std::move(message), std::move(cause));
}

asio::awaitable<std::expected<void, CoreError>> swap_replace_target(tds_client::client::TdsClient& client,
                                                                    const SqlTargetPlan& plan,
                                                                    const PreparedTarget& prepared) {
  if (auto ok = require_replace_mode(plan); !ok) co_return std::unexpected(ok.error());
  if (!prepared_target_matches_plan(plan, prepared)) {
    co_return std::unexpected(swap_phase_failure(plan, "prepared target does not match output plan", false));
  }
  if (prepared.action != PreparedTargetAction::CreatedStagingTable) {
    co_return std::unexpected(swap_phase_failure(plan, "replace swap requires a prepared staging table", false));
  }
  auto target = validated_target_name(plan.identity().output_name, plan.identity().target_table);
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::optional<arrow_mssql::TableName> backup;
  // For Orders the first candidate is Orders__qv_backup_0. The name is not reserved: if another
  // session takes it before the batch runs, the batch stops with 51003 and changes nothing.
  for (int n = 0; n < 100 && !backup; ++n) {
    auto candidate = derived_table_name(plan, std::format("{}{}", kBackupSuffix, n));
    if (!candidate) co_return std::unexpected(std::move(candidate.error()));
    auto taken = co_await query_target_exists(client, *candidate);
    if (!taken) {
      co_return std::unexpected(
          swap_phase_failure(plan, taken.error().display(), false, report::to_error_source(taken.error())));
    }
    if (!*taken) backup = std::move(*candidate);
  }
  if (!backup) co_return std::unexpected(swap_phase_failure(plan, "could not find an available replace backup table name", false));
  auto done = co_await execute_lifecycle_statement(client, build_replace_swap_sql(*target, prepared.write_target, *backup));
  if (!done) {
    co_return std::unexpected(swap_phase_failure(plan, done.error().display(), swap_may_have_committed(done.error()),
                                                 report::to_error_source(done.error())));
  }
  co_return std::expected<void, CoreError>{};
}

// Despite its name it also drops the target that create-and-load made, since both created actions
// pass the checks below.
asio::awaitable<std::expected<CleanupStatus, CoreError>> drop_staging_table(
    tds_client::client::TdsClient& client, const SqlTargetPlan& plan, const PreparedTarget* prepared,
    std::optional<std::chrono::milliseconds> lock_timeout) {
  // No prepared target means there is no table to name, so the status comes from the load mode and
  // nothing is sent.
  if (prepared == nullptr) co_return cleanup_not_run_status(plan.identity().load_mode);
  if (!prepared_target_matches_plan(plan, *prepared)) {
    co_return std::unexpected(cleanup_phase_failure(plan, "prepared target does not match output plan"));
  }
  // Keeps an append from dropping the user's existing table; this must stay ahead of building the
  // DROP.
  if (prepared->action == PreparedTargetAction::VerifiedExisting) co_return CleanupStatus::NotApplicable;
  // write_target and not target: for replace, the target is the table that has to survive a failed
  // load.
  const std::string table = arrow_mssql::quote_table_name(prepared->write_target);
  std::string statement = "DROP TABLE " + table;
  // The SET must run ahead of the DROP in the same statement text. With 10 seconds it reads SET
  // LOCK_TIMEOUT 10000, and a lock held longer comes back as a server error, reported as a failed
  // cleanup.
  if (lock_timeout) statement = std::format("SET LOCK_TIMEOUT {};\n{}", lock_timeout->count(), statement);
  auto dropped = co_await execute_lifecycle_statement(client, statement);
  if (!dropped) {
    co_return std::unexpected(
        cleanup_phase_failure(plan, dropped.error().display(), report::to_error_source(dropped.error())));
  }
  co_return CleanupStatus::Succeeded;
}

}  // namespace quorvel::sql_server
