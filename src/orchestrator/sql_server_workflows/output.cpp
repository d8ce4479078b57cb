/*
 * Plans one output from the session's registries, then either streams its rows into the SQL Server
 * sink or reports the plan. Both routes share plan_output, which finds the Arrow schema, resolves
 * the target and plans the lifecycle, gathering phase timings on the way. For a write, an outer
 * coroutine emits the telemetry events around an inner one that hands the table to the engine and
 * feeds the resulting stream to the sink. A dry run stops after planning and adds the SQL identity
 * and the sources read. Once the started event is out, a returned error also produces a failed
 * event.
 */
#include "orchestrator/sql_server_workflows/output.hpp"

#include <set>
#include <variant>

#include <arrow/type.h>

#include "arrow_mssql/arrow_type_text.hpp"
#include "observability/telemetry/events.hpp"
#include "orchestrator/query_handoff/query_handoff.hpp"
#include "orchestrator/session/session.hpp"
#include "sql_server/execution/sink/sink.hpp"

namespace quorvel::orchestrator {

namespace {

using report::PhaseTimer;
using report::PhaseTimingReport;

std::string_view kWriteRequiresExecute =
    "write_to_mssql requires RunMode::Execute; use dry_run_to_mssql for dry-run planning";

// Searches registered tables first, then pending ones, so a table can be planned before its
// registration is final. The pointer leads into the session's entry, so plan_output copies the
// list; null means the id is in neither registry.
const std::vector<PhaseTimingReport>* derived_timings(const QuorvelSession& session, std::uint64_t table_id) {
  for (const auto& d : session.derived_tables()) {
    if (d.table.table_id == table_id) return &d.phase_timings;
  }
  for (const auto& p : session.pending_tables()) {
    if (p.table.table_id == table_id) return &p.phase_timings;
  }
  return nullptr;
}

// Same search order as derived_timings. Null is not an error for the dry run, which then reports
// the identity as unavailable.
const std::string* derived_sql_text(const QuorvelSession& session, std::uint64_t table_id) {
  for (const auto& d : session.derived_tables()) {
    if (d.table.table_id == table_id) return &d.sql_text;
  }
  for (const auto& p : session.pending_tables()) {
    if (p.table.table_id == table_id) return &p.sql_text;
  }
  return nullptr;
}

// "validation" NotStarted (not_executed) at the end when the sink recorded none.
report::MssqlWriteReport ensure_validation_phase_timing(report::MssqlWriteReport report) {
  // An entry the sink recorded wins whatever its status, so no second one is added.
  for (const auto& t : report.phase_timings) {
    if (t.phase_name == "validation") return report;
  }
  report.phase_timings.push_back(PhaseTimingReport::not_started("validation", report::ValidationReason::NotExecuted));
  return report;
}

report::DryRunPlanSummary plan_summary(const MssqlOutputPlan& plan) {
  const auto& schema = plan.target_plan.schema;
  report::DryRunPlanSummary summary;
  summary.output_name = plan.request.output_name;
  summary.target_table = plan.target.target_table;
  summary.load_mode = plan.request.load_mode;
  summary.table_name = plan.request.table.name;
  summary.table_id = plan.request.table.table_id;
  // Any kind other than DeltaSource is reported as DerivedSql, so a new TableKind would need its
  // own case here.
  summary.table_kind = plan.request.table.kind == TableKind::DeltaSource ? report::DryRunTableKind::DeltaSource
                                                                         : report::DryRunTableKind::DerivedSql;
  for (const auto& m : schema.column_mappings) {
    summary.output_fields.push_back(report::output_field_report_from_plan(
        m.arrow_name, m.arrow_field_index, m.arrow_nullable, arrow_mssql::arrow_type_text(*m.arrow_data_type)));
  }
  summary.schema_diagnostic_count = schema.output_diagnostics.size();
  // Only flags about the CREATE TABLE statement are copied; the summary does not carry its text
  // from here.
  summary.ddl_create_table_sql_present = plan.target_plan.ddl.create_table_sql_present;
  summary.lifecycle_create_table_sql_present = plan.target_plan.lifecycle.create_table_sql_present;
  summary.lifecycle_create_table_sql_required = plan.target_plan.lifecycle.create_table_sql_required;
  summary.lifecycle_executable_in_mvp = plan.target_plan.lifecycle.executable_in_mvp;
  return summary;
}

// The target as requested, before resolution. Telemetry uses it because the started event precedes
// planning, and a failed plan has no resolved target.
report::MssqlTargetTable request_target(const OutputRequest& request) {
  return report::MssqlTargetTable{request.target_schema, request.target_table};
}

}  // namespace

std::expected<std::shared_ptr<const arrow::Schema>, CoreError> registered_table_schema(const QuorvelSession& session,
                                                                                      const LazyTable& table) {
  auto resolved = session.resolve(table);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // One generic lambda serves all entry types because they share a schema member. The explicit
  // return type gives std::visit the same type for each alternative, and the shared pointer keeps
  // the schema alive apart from its entry.
  return std::visit([](const auto* entry) { return std::shared_ptr<const arrow::Schema>(entry->schema); }, *resolved);
}

std::expected<MssqlOutputPlan, CoreError> plan_output(const QuorvelSession& session, const OutputRequest& request) {
  std::vector<PhaseTimingReport> timings;
  // A source starts with an empty list, a derived table with its own timings: two of those give
  // four entries in the finished plan, while a source's plan has two.
  if (request.table.kind == TableKind::DerivedSql) {
    const auto* own = derived_timings(session, request.table.table_id);
    if (!own) return std::unexpected(lazy_table_not_registered_error(request.table.name));
    timings = *own;
  }
  auto schema_timer = PhaseTimer::start_now("output_schema_planning");
  auto schema = registered_table_schema(session, request.table);
  if (!schema) return std::unexpected(std::move(schema.error()));
  timings.push_back(schema_timer.completed());

  auto target_timer = PhaseTimer::start_now("sql_target_planning");
  // Resolution comes first because the schema planning below takes the resolved target. An absent
  // connection in the request falls back to the session's default here.
  auto target = report::resolve_output_target(request.output_target(), request.output_name,
                                              session.options().default_mssql_connection);
  if (!target) return std::unexpected(std::move(target.error()));
  auto schema_plan = sql_server::plan_output_schema(**schema, *target, session.options().schema_options);
  if (!schema_plan) return std::unexpected(std::move(schema_plan.error()));
  auto target_plan = sql_server::plan_target_lifecycle(std::move(*schema_plan));
  if (!target_plan) return std::unexpected(std::move(target_plan.error()));
  // This one timing spans target resolution, schema planning and lifecycle planning. A failure in
  // between returns early, and the timings gathered so far are dropped.
  timings.push_back(target_timer.completed());
  // The target is moved only now, after its last use by reference. The request is copied, so the
  // plan does not depend on the caller's object.
  return MssqlOutputPlan{std::move(*target_plan), request, std::move(*target), std::move(timings)};
}

namespace {

// The request and token are taken by value so that they live in the coroutine frame across
// suspensions. The session is a reference and must outlive the whole write.
asio::awaitable<std::expected<report::MssqlWriteReport, CoreError>> run_output_workflow(
    const QuorvelSession& session, OutputRequest request, std::optional<support::CancellationToken> cancellation) {
  if (request.run_mode != RunMode::Execute) {
    co_return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{std::string(kWriteRequiresExecute)}));
  }
  auto plan = plan_output(session, request);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto schema = registered_table_schema(session, request.table);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto query = handoff_table_query(session, request.table);
  if (!query) co_return std::unexpected(std::move(query.error()));
  // The token is copied here because the sink call below still needs it; that last use may move
  // it.
  auto stream = co_await open_query_output_stream(session.shared_context(), std::move(*query), nullptr, cancellation);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  auto planning_timings = plan->phase_timings;
  const auto& options = session.options();
  auto report = co_await sql_server::write_batch_stream_to_mssql(
      *schema, plan->target, plan->target_plan.schema.schema_policy_options, options.writer_settings,
      std::move(*stream), options.validation_options.target_validation_mode, std::move(cancellation));
  if (!report) co_return std::unexpected(std::move(report.error()));
  // The order matters: validation is appended to the sink's timings first, then planning goes in
  // front. A source table's report thus reads output_schema_planning, sql_target_planning, the
  // sink's phases, and validation last if the sink had none.
  co_return ensure_validation_phase_timing(std::move(*report)).prepend_phase_timings(std::move(planning_timings));
}

}  // namespace

asio::awaitable<std::expected<report::MssqlWriteReport, CoreError>> write_to_mssql(
    const QuorvelSession& session, OutputRequest request, std::optional<support::CancellationToken> cancellation) {
  // Refused before the span is opened, so a request in the wrong mode leaves neither a started nor
  // a failed event.
  if (request.run_mode != RunMode::Execute) {
    co_return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{std::string(kWriteRequiresExecute)}));
  }
  const auto target = request_target(request);
  auto span = observability::emit_output_span(request.output_name, target, request.load_mode);
  observability::emit_output_started(request.output_name, target, request.load_mode, span);
  // The request is passed as a copy because the failure branch still reads its name and load mode.
  auto result = co_await run_output_workflow(session, request, std::move(cancellation));
  if (result) {
    // Success is reported with the names in the sink's report; a failure has no report and falls
    // back to the request's.
    observability::emit_output_completed(result->output_name, result->target_table, result->load_mode, span);
  } else {
    observability::emit_output_failed(request.output_name, target, request.load_mode, result.error().display(), span);
  }
  co_return result;
}

std::expected<report::DryRunOutputReport, CoreError> dry_run_output(const QuorvelSession& session,
                                                                   const OutputRequest& request) {
  const auto target = request_target(request);
  auto span = observability::emit_output_span(request.output_name, target, request.load_mode);
  observability::emit_output_started(request.output_name, target, request.load_mode, span);
  // Error returns after the started event must go through this helper, or the event would have no
  // matching end.
  auto fail = [&](CoreError error) -> std::expected<report::DryRunOutputReport, CoreError> {
    observability::emit_output_failed(request.output_name, target, request.load_mode, error.display(), span);
    return std::unexpected(std::move(error));
  };

  auto plan = plan_output(session, request);
  if (!plan) return fail(std::move(plan.error()));
  auto timings = report::dry_run_phase_timings(plan->phase_timings);

  // Three outcomes: a source has no SQL and stays absent, a derived table with its text found is
  // present, and one without it is unavailable.
  auto identity = report::SqlIdentityReport::absent();
  if (request.table.kind == TableKind::DerivedSql) {
    const auto* sql = derived_sql_text(session, request.table.table_id);
    identity = sql ? report::SqlIdentityReport::present(*sql) : report::SqlIdentityReport::unavailable();
  }

  auto used = session.used_sources(request.table);
  if (!used) return fail(std::move(used.error()));
  auto status = report::SourceUsageStatus::Unknown;
  std::vector<std::string> names;
  // An empty answer means the lineage is not known for sure, so the status stays Unknown with no
  // names, which differs from NotUsed. Names follow the session's source order: with sources 1, 2,
  // 3 and used ids 3 and 1, source 1 is listed before source 3.
  if (*used) {
    for (const auto& source : session.sources()) {
      if ((*used)->contains(source.table.table_id)) names.push_back(source.table.name);
    }
    status = names.empty() ? report::SourceUsageStatus::NotUsed : report::SourceUsageStatus::Used;
  }
  auto report = report::new_dry_run_output_report(plan_summary(*plan), std::move(identity), status, std::move(names),
                                                  std::move(timings));
  observability::emit_output_completed(request.output_name, target, request.load_mode, span);
  return report;
}

}  // namespace quorvel::orchestrator
