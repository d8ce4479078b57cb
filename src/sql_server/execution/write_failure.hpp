#pragma once
// Builders of write reports and write-phase failures shared by the sink's phases.
#include <optional>
#include <string>
#include <vector>

#include "arrow_mssql/error.hpp"
#include "report/core_error.hpp"
#include "report/sql_server/write.hpp"
#include "sql_server/planning/schema/target_lifecycle_plan.hpp"

namespace quorvel::sql_server {

// The report identity of the plan's output: names, target, connection summary and output fields.
report::WriteReportIdentity report_identity(const SqlTargetPlan& plan);

// A fresh report of a write that ended before any row was sent: partial 0 rows, both target counts
// unavailable, shaping failed, validation skipped (not_executed).
MssqlWriteProgress nothing_written_progress(bool partial_write_possible, CleanupStatus cleanup);

// not_applicable for append_existing (nothing is ever created), else not_attempted.
CleanupStatus cleanup_not_run_status(report::LoadMode mode) noexcept;

// CoreError::MssqlWritePhase with a fresh report, the given message and the cause beneath it.
CoreError write_phase_failure(const SqlTargetPlan& plan, MssqlWritePhase phase, MssqlWriteProgress progress,
                              std::string message, std::optional<report::ErrorSource> cause = std::nullopt);
// The same around an existing report.
CoreError write_phase_failure(MssqlWritePhase phase, MssqlWriteReport report, std::string message,
                              std::optional<report::ErrorSource> cause = std::nullopt);
// The writer error's findings as a failure context lists them (empty when it has none).
std::vector<report::MssqlWriteDiagnostic> write_diagnostics(const arrow_mssql::MssqlWriteError& error);
// The message is the writer error's display text; the error itself is the cause, its findings the
// context's diagnostics.
CoreError write_phase_failure(const SqlTargetPlan& plan, MssqlWritePhase phase, MssqlWriteProgress progress,
                              const arrow_mssql::MssqlWriteError& error);

// Timings put ahead of / after those of a failure context's report; other errors pass unchanged.
CoreError prepend_failure_timings(CoreError error, std::vector<PhaseTimingReport> timings);
CoreError append_failure_timings(CoreError error, std::vector<PhaseTimingReport> timings);

// The failure context's diagnostics set to the writer error's findings; other errors pass unchanged.
CoreError with_failure_diagnostics(CoreError error, const arrow_mssql::MssqlWriteError& writer_error);

// A copy of the report with that cleanup status.
MssqlWriteReport with_cleanup(MssqlWriteReport report, CleanupStatus status);

}  // namespace quorvel::sql_server
