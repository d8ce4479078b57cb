/*
 * Runs a batch of outputs into SQL Server, or plans the batch without writing it. The executing
 * path plans every request before the first write, may then install shared derived tables in an
 * alias catalog, sends the outputs through one sink, puts the catalog back and collects source
 * reports. A single usage log is handed to the stream factories and read after the run, so it
 * links execution to reporting. The public entry points put telemetry around this work and report
 * its result, error included, when it returns.
 */
#include "orchestrator/sql_server_workflows/write_all/workflow.hpp"

#include <format>
#include <set>

#include "observability/telemetry/events.hpp"
#include "orchestrator/session/session.hpp"
#include "orchestrator/session/source_report/source_report.hpp"
#include "orchestrator/sql_server_workflows/output.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_alias.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_plan.hpp"
#include "orchestrator/sql_server_workflows/write_all/cached_stream.hpp"
#include "sql_server/execution/sink/sink.hpp"
#include "sql_server/execution/workflow/runner.hpp"
#include "support/redaction.hpp"

namespace quorvel::orchestrator {

namespace {

using report::PhaseTimer;
using report::PhaseTimingReport;
using Outcomes = std::vector<report::WriteAllOutputOutcome>;

CoreError planning_error(std::string message) { return CoreError::MssqlWorkflowPlanning{std::move(message)}; }

std::vector<source_report::PlannedOutputView> planned_views(const std::vector<OutputRequest>& requests) {
  std::vector<source_report::PlannedOutputView> views;
  for (const auto& r : requests) views.push_back({r.output_name, r.table});
  return views;
}

// One work item per plan, each with the factory `make_factory` gives its request.
template <class MakeFactory>
std::expected<std::vector<sql_server::OutputWorkItem>, CoreError> build_output_work_items(
    const QuorvelSession& session, std::vector<MssqlOutputPlan>& plans, MakeFactory make_factory) {
  // Items keep the order of the plans. The first schema or factory error discards the items built
  // so far, and since no item has been handed to the runner yet, no output has been written at
  // that point.
  std::vector<sql_server::OutputWorkItem> items;
  for (auto& plan : plans) {
    auto schema = registered_table_schema(session, plan.request.table);
    if (!schema) return std::unexpected(std::move(schema.error()));
    auto factory = make_factory(plan.request);
    if (!factory) return std::unexpected(std::move(factory.error()));
    // The target, policy options and timings are copied and the plan stays intact, while the
    // schema and factory are moved because they were made for this item alone.
    items.push_back(sql_server::OutputWorkItem{plan.target, plan.target_plan.schema.schema_policy_options,
                                               plan.phase_timings, std::move(*schema),
                                               session.options().writer_settings, std::move(*factory)});
  }
  return items;
}

// Builds the step the runner applies to each output: plan the sink from the item's schema and
// target, then write the stream. A planning error returns before the stream is read. The inner
// coroutine reads the validation mode and token through the closure, so the step must stay alive
// until its awaitable has finished.
sql_server::SqlWriteStep write_all_output_sink(sql_server::TargetValidationMode validation,
                                               std::optional<support::CancellationToken> cancellation) {
  return [validation, cancellation](sql_server::OutputWorkItem& item, sql_server::RecordBatchStreamPtr stream)
             -> asio::awaitable<std::expected<report::MssqlWriteReport, CoreError>> {
    auto plan = sql_server::plan_sink_output(*item.table_schema, item.target, item.schema_policy_options);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    co_return co_await sql_server::run_mssql_sink(std::move(*plan), item.writer_settings, std::move(stream), validation,
                                                  cancellation);
  };
}

// A cancelled run whose outputs did not all succeed is the call's error: the output that was
// stopped failed and the rest were skipped, as the outcomes in its context say.
std::optional<CoreError> cancelled_run_error(const std::optional<support::CancellationToken>& cancellation,
                                             const Outcomes& outcomes) {
  // Cancellation alone is not an error. If the token fires after the last output has succeeded, no
  // failure is found below and the run is still reported as a success.
  if (!cancellation || !cancellation->cancelled()) return std::nullopt;
  for (const auto& outcome : outcomes) {
    if (const auto* failed = std::get_if<report::WriteAllOutputFailure>(&outcome)) {
      return CoreError(CoreError::MssqlWorkflowPlanning{std::format(
          "write_all was cancelled: output `{}` failed: {}", support::escape_text(failed->output_name), failed->error)});
    }
  }
  return std::nullopt;
}

// A failure after the outputs ran keeps their outcomes in the error's context.
CoreError with_outcomes(CoreError error, const Outcomes& outcomes) {
  // A context that is already attached wins, so the outcomes never overwrite details recorded
  // closer to the failure.
  if (error.context_json()) return error;
  return std::move(error).with_attached_context(report::write_all_outcomes_to_json(outcomes));
}

asio::awaitable<std::expected<report::WriteAllReport, CoreError>> execute_write_all(
    const QuorvelSession& session, std::vector<OutputRequest> requests, CacheMode cache_mode,
    const AliasCatalogFactory& make_catalog, std::optional<support::CancellationToken> cancellation) {
  std::vector<PhaseTimingReport> timings;
  auto planning_timer = PhaseTimer::start_now("output_planning");
  // Names are checked before any planning, because they are what identifies an output in error
  // texts and outcomes.
  if (auto unique = check_unique_output_names(requests); !unique) co_return std::unexpected(std::move(unique.error()));
  std::vector<MssqlOutputPlan> plans;
  for (const auto& request : requests) {
    // The mode is checked per request inside the planning loop, so one wrong request among many
    // fails the whole call, though still before any output has been written.
    if (request.run_mode != RunMode::Execute) {
      co_return std::unexpected(
          planning_error("write_all requires RunMode::Execute; use dry_run_all_to_mssql for dry-run planning"));
    }
    auto plan = plan_output(session, request);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    plans.push_back(std::move(*plan));
  }
  timings.push_back(planning_timer.completed());

  std::optional<WriteAllCachePlan> cache_plan;
  report::CachePlanReport cache_report = report::CachePlanReport::disabled();
  if (cache_mode == CacheMode::Disabled) {
    // The skipped entry keeps the list of phases the same in both modes: output_planning,
    // cache_planning, workflow_execution, source_reporting.
    timings.push_back(PhaseTimingReport::skipped("cache_planning", report::ValidationReason::NotExecuted));
  } else {
    auto cache_timer = PhaseTimer::start_now("cache_planning");
    cache_plan = plan_write_all_cache(session, requests);
    timings.push_back(cache_timer.completed());
  }
  // Null both when caching is disabled and when planning selected nothing; either way the run
  // takes the plain branch below. The pointer comes from cache_plan, which therefore has to stay
  // in place until the run is over.
  const auto* selected = cache_plan ? cache_plan->selected() : nullptr;
  if (cache_plan && !selected) cache_report = cache_plan->report(report::CacheAliasStatus::Selected);

  // Each factory gets its own shared handle to this log, so the streams and the reporting step
  // below work on the same record.
  auto usage = std::make_shared<SourceUsageLog>();
  auto execution_timer = PhaseTimer::start_now("workflow_execution");
  const auto& options = session.options();
  auto sink = write_all_output_sink(options.validation_options.target_validation_mode, cancellation);
  Outcomes outcomes;
  if (!selected) {
    // Nothing is installed on this branch, so an error can be returned directly with no catalog to
    // restore.
    auto items = build_output_work_items(session, plans, [&](const OutputRequest& request) {
      return query_handoff_stream_factory(session, request.table, usage, cancellation);
    });
    if (!items) co_return std::unexpected(std::move(items.error()));
    auto ran = co_await sql_server::run_mssql_outputs(std::move(*items), options.max_parallel_outputs, sink);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    outcomes = std::move(*ran);
  } else {
    // The same catalog object must serve both the install and the restore, so it lives for the
    // whole branch. If the install fails there is no installed value to pass to a restore, and the
    // error is returned as it is.
    auto catalog = make_catalog(session);
    auto installed = co_await cache_selected_aliases(session, *catalog, *selected, usage, cancellation);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    // From here on the aliases are installed, and each way out below has to go through a restore.
    // That includes a failure to build the items, where the restore helper takes the original
    // error along.
    auto items = build_output_work_items(session, plans, [&](const OutputRequest& request) {
      return output_stream_factory(session, request, *selected, usage, cancellation);
    });
    if (!items) {
      co_return std::unexpected(
          co_await restore_cached_aliases_after_run(session, *catalog, std::move(*installed), std::move(items.error())));
    }
    auto ran = co_await sql_server::run_mssql_outputs(std::move(*items), options.max_parallel_outputs, sink);
    // Restored before the run's result is looked at, so a failed run also gives the catalog back.
    // The three checks then cover the mixed cases: a restore failure after a run keeps the
    // outcomes, a run failure with a good restore is returned alone, and two failures are combined
    // into one error.
    auto restored = co_await restore_cached_aliases(session, *catalog, std::move(*installed));
    if (ran && !restored) co_return std::unexpected(with_outcomes(std::move(restored.error()), *ran));
    if (!ran && restored) co_return std::unexpected(std::move(ran.error()));
    if (!ran) co_return std::unexpected(write_all_cache_error(ran.error(), restored.error()));
    outcomes = std::move(*ran);
    // Set only after the restore has succeeded, since the status claims both steps.
    cache_report = cache_plan->report(report::CacheAliasStatus::MaterializedAndRestored);
  }
  timings.push_back(execution_timer.completed());
  // Comes after the restore, so a cancelled run has already put the catalog back, and before
  // source reporting, which a cancelled run with a failed output does not reach.
  if (auto cancelled = cancelled_run_error(cancellation, outcomes)) {
    co_return std::unexpected(with_outcomes(std::move(*cancelled), outcomes));
  }

  auto reporting_timer = PhaseTimer::start_now("source_reporting");
  const auto views = planned_views(requests);
  // Read only now, after the runner has returned, so that the log covers what the streams recorded
  // during the run.
  const auto stats = handoff_used_sources(usage);
  auto sources = source_report::collect_source_reports(session, views, stats);
  if (!sources) co_return std::unexpected(with_outcomes(std::move(sources.error()), outcomes));
  timings.push_back(reporting_timer.completed());
  co_return report::WriteAllReport{std::move(outcomes), std::move(*sources), std::move(timings), std::move(cache_report)};
}

}  // namespace

// Stops at the first repeat in request order: for the names a, b, a the third insert is refused
// and the error names a. The comparison is exact, so names that differ only in case both pass. An
// empty list passes.
std::expected<void, CoreError> check_unique_output_names(const std::vector<OutputRequest>& requests) {
  std::set<std::string, std::less<>> seen;
  for (const auto& r : requests) {
    if (!seen.insert(r.output_name).second) {
      return std::unexpected(planning_error(std::format(
          "write_all output names must be unique; duplicate output name `{}`", support::escape_text(r.output_name))));
    }
  }
  return {};
}

asio::awaitable<std::expected<report::WriteAllReport, CoreError>> write_all(
    const QuorvelSession& session, std::vector<OutputRequest> requests, CacheMode cache_mode,
    std::optional<support::CancellationToken> cancellation) {
  // Supplies the session engine's catalog and forwards to the overload below, which emits the
  // telemetry; emitting here too would count the run twice.
  co_return co_await write_all(
      session, std::move(requests), cache_mode,
      [cancellation](const QuorvelSession& s) { return engine_alias_catalog(s, cancellation); }, cancellation);
}

asio::awaitable<std::expected<report::WriteAllReport, CoreError>> write_all(
    const QuorvelSession& session, std::vector<OutputRequest> requests, CacheMode cache_mode,
    AliasCatalogFactory make_catalog, std::optional<support::CancellationToken> cancellation) {
  // Taken before the requests are moved into the coroutine; the finished event needs the count
  // after the vector has been given away.
  const auto count = static_cast<std::uint64_t>(requests.size());
  auto span = observability::emit_workflow_span(RunMode::Execute, count);
  observability::emit_workflow_started(RunMode::Execute, count, span);
  auto result = co_await execute_write_all(session, std::move(requests), cache_mode, make_catalog, std::move(cancellation));
  observability::emit_workflow_finished(RunMode::Execute, count, result ? nullptr : &result.error(), span);
  co_return result;
}

std::expected<report::DryRunWriteAllReport, CoreError> dry_run_all_to_mssql(const QuorvelSession& session,
                                                                           const std::vector<OutputRequest>& requests) {
  const auto count = static_cast<std::uint64_t>(requests.size());
  auto span = observability::emit_workflow_span(RunMode::DryRun, count);
  observability::emit_workflow_started(RunMode::DryRun, count, span);
  // The work sits in a lambda so that its early error returns still pass through the finished
  // event below.
  auto body = [&]() -> std::expected<report::DryRunWriteAllReport, CoreError> {
    auto planning_timer = PhaseTimer::start_now("output_planning");
    if (auto unique = check_unique_output_names(requests); !unique) return std::unexpected(std::move(unique.error()));
    report::DryRunWriteAllReport report;
    for (const auto& request : requests) {
      // The reverse of the check in the executing path, so a request built for one entry point is
      // refused by the other.
      if (request.run_mode == RunMode::Execute) {
        return std::unexpected(
            planning_error("dry_run_all_to_mssql requires RunMode::DryRun; use write_all for execution"));
      }
      auto output = dry_run_output(session, request);
      if (!output) return std::unexpected(std::move(output.error()));
      report.outputs.push_back(std::move(*output));
    }
    report.phase_timings.push_back(planning_timer.completed());
    auto reporting_timer = PhaseTimer::start_now("source_reporting");
    auto sources = source_report::collect_source_reports_dry_run(session, planned_views(requests));
    if (!sources) return std::unexpected(std::move(sources.error()));
    report.sources = std::move(*sources);
    report.phase_timings.push_back(reporting_timer.completed());
    // An empty batch is reported as a no-op instead of a success; it still passes through both
    // phases and carries their timings.
    report.status = requests.empty() ? report::DryRunWriteAllStatus::no_op(report::ValidationReason::NotExecuted)
                                     : report::DryRunWriteAllStatus::success();
    return report;
  };
  auto result = body();
  observability::emit_workflow_finished(RunMode::DryRun, count, result ? nullptr : &result.error(), span);
  return result;
}

}  // namespace quorvel::orchestrator
