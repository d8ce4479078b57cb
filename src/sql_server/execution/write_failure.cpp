#include "sql_server/execution/write_failure.hpp"

#include "arrow_mssql/arrow_type_text.hpp"
#include "report/dry_run.hpp"

namespace quorvel::sql_server {

using report::CoreError;
using report::MssqlWriteFailureContext;

report::WriteReportIdentity report_identity(const SqlTargetPlan& plan) {
  const auto& id = plan.identity();
  report::WriteReportIdentity out{id.output_name, id.target_table, id.display_label, id.connection_source,
                                  id.load_mode, {}};
  out.output_fields.reserve(plan.schema.column_mappings.size());
  for (const auto& m : plan.schema.column_mappings) {
    out.output_fields.push_back(report::output_field_report_from_plan(
        m.arrow_name, m.arrow_field_index, m.arrow_nullable, arrow_mssql::arrow_type_text(*m.arrow_data_type)));
  }
  return out;
}

MssqlWriteProgress nothing_written_progress(bool partial_write_possible, CleanupStatus cleanup) {
  MssqlWriteProgress p;
  p.output_row_count = report::RowCountQuality::partial(0);
  p.batch_shaping = {report::PhaseStatus::failed(), 0, 0, 0, 0};
  p.validation_status = report::ValidationStatus::skipped(report::ValidationReason::NotExecuted);
  p.partial_write_possible = partial_write_possible;
  p.cleanup = cleanup;
  return p;
}

CleanupStatus cleanup_not_run_status(report::LoadMode mode) noexcept {
  return mode == report::LoadMode::AppendExisting ? CleanupStatus::NotApplicable : CleanupStatus::NotAttempted;
}

CoreError write_phase_failure(MssqlWritePhase phase, MssqlWriteReport report, std::string message,
                              std::optional<report::ErrorSource> cause) {
  MssqlWriteFailureContext context{phase, std::move(report), {}, std::nullopt};
  return CoreError::write_phase(std::move(context), std::move(message), std::move(cause));
}

CoreError write_phase_failure(const SqlTargetPlan& plan, MssqlWritePhase phase, MssqlWriteProgress progress,
                              std::string message, std::optional<report::ErrorSource> cause) {
  return write_phase_failure(phase, report::new_write_report(report_identity(plan), std::move(progress)),
                             std::move(message), std::move(cause));
}

std::vector<report::MssqlWriteDiagnostic> write_diagnostics(const arrow_mssql::MssqlWriteError& error) {
  std::vector<report::MssqlWriteDiagnostic> out;
  if (const auto* set = error.diagnostics()) {
    out.reserve(set->diagnostics.size());
    for (const auto& d : set->diagnostics) out.push_back(report::MssqlWriteDiagnostic::from_diagnostic(d));
  }
  return out;
}

CoreError write_phase_failure(const SqlTargetPlan& plan, MssqlWritePhase phase, MssqlWriteProgress progress,
                              const arrow_mssql::MssqlWriteError& error) {
  MssqlWriteFailureContext context{phase, report::new_write_report(report_identity(plan), std::move(progress)),
                                   write_diagnostics(error), std::nullopt};
  return CoreError::write_phase(std::move(context), error.display(), report::to_error_source(error));
}

namespace {

// Rebuilds a write-failure error around a changed copy of its context.
template <class F>
CoreError with_context_change(CoreError error, F&& change) {
  if (const auto* wp = error.get_if<CoreError::MssqlWritePhase>()) {
    MssqlWriteFailureContext context = *wp->context;
    change(context);
    return CoreError::write_phase(std::move(context), wp->message, wp->cause);
  }
  if (const auto* bs = error.get_if<CoreError::MssqlBatchSchemaValidation>()) {
    MssqlWriteFailureContext context = *bs->context;
    change(context);
    return CoreError::batch_schema_validation(std::move(context), bs->source);
  }
  return error;
}

}  // namespace

CoreError prepend_failure_timings(CoreError error, std::vector<PhaseTimingReport> timings) {
  return with_context_change(std::move(error), [&](MssqlWriteFailureContext& c) {
    c.report.prepend_phase_timings(std::move(timings));
  });
}

CoreError append_failure_timings(CoreError error, std::vector<PhaseTimingReport> timings) {
  return with_context_change(std::move(error), [&](MssqlWriteFailureContext& c) {
    c.report.append_phase_timings(std::move(timings));
  });
}

CoreError with_failure_diagnostics(CoreError error, const arrow_mssql::MssqlWriteError& writer_error) {
  return with_context_change(std::move(error),
                             [&](MssqlWriteFailureContext& c) { c.diagnostics = write_diagnostics(writer_error); });
}

MssqlWriteReport with_cleanup(MssqlWriteReport report, CleanupStatus status) {
  report.cleanup = status;
  return report;
}

}  // namespace quorvel::sql_server
