/*
 * Drives one output from plan to finished write: connect, prepare, count, write, validate and, for
 * Replace, swap. The client, the plan and the prepared target live in the frame of run_mssql_sink
 * and are lent to each phase by reference. Phase timings gather in a local list until a write
 * report exists and then move into it, so a failure at any step can show the phases before it.
 * Failures after preparation pass through a cleanup step that first swaps the client's
 * cancellation token.
 */
#include "sql_server/execution/sink/sink.hpp"

#include "sql_server/execution/connection/connect.hpp"
#include "sql_server/execution/lifecycle/cleanup.hpp"
#include "sql_server/execution/lifecycle/swap.hpp"
#include "sql_server/execution/write/write_batches.hpp"
#include "sql_server/execution/write_failure.hpp"

namespace quorvel::sql_server {

using report::LoadMode;

// The schema plan reads the target first; the connection string is moved out of it last, when
// nothing else needs the target.
std::expected<SinkOutputPlan, CoreError> plan_sink_output(const arrow::Schema& table_schema,
                                                         report::ResolvedOutputTarget target,
                                                         const arrow_mssql::SchemaPolicyOptions& options) {
  auto schema = plan_output_schema(table_schema, target, options);
  if (!schema) return std::unexpected(std::move(schema.error()));
  auto plan = plan_target_lifecycle(std::move(*schema));
  if (!plan) return std::unexpected(std::move(plan.error()));
  return SinkOutputPlan{std::move(*plan), std::move(target.connection.connection_string)};
}

// Builds a new failure for `phase` from two sources: the message, cause and partial-write flag
// come from `error`, while counts, timings and statuses come from `current`. This way a failed
// swap still shows the rows written and the validation that passed.
CoreError rewrap_write_phase_failure(const SqlTargetPlan& plan, CoreError error, MssqlWritePhase phase,
                                     const MssqlWriteReport& current) {
  std::string message;
  std::optional<report::ErrorSource> cause;
  // Stays true for an error that is not a write-phase failure, since nothing then says whether the
  // target changed. run_mssql_sink reads the flag to choose its cleanup.
  bool partial = true;
  if (const auto* wp = error.get_if<CoreError::MssqlWritePhase>()) {
    message = wp->message;
    cause = wp->cause;
    partial = wp->context->report.partial_write_possible;
  } else {
    message = error.display();
    cause = error.cause_below();
  }
  MssqlWriteProgress p;
  p.output_row_count = current.output_row_count;
  p.target_row_count_before_write = current.target_row_count_before_write;
  p.target_row_count = current.target_row_count;
  p.phase_timings = current.phase_timings;
  p.batch_shaping = current.batch_shaping;
  p.rows_written = current.stats.rows_written;
  p.batches_written = current.stats.batches_written;
  p.elapsed_ms = current.stats.elapsed_ms;
  p.validation_status = current.validation_status;
  p.cleanup = current.cleanup;
  p.partial_write_possible = partial;
  return write_phase_failure(plan, phase, std::move(p), std::move(message), std::move(cause));
}

namespace {

// Rows an append has committed stay in the target whatever fails afterwards.
CoreError mark_rows_committed(CoreError error) {
  // Errors of another kind, or with the flag already set, come back unchanged. Otherwise the
  // context is copied, because get_if gives read-only access, and a new error is built with the
  // same message and cause.
  const auto* wp = error.get_if<CoreError::MssqlWritePhase>();
  if (wp == nullptr || wp->context->report.partial_write_possible) return error;
  auto context = *wp->context;
  context.report.partial_write_possible = true;
  return CoreError::write_phase(std::move(context), wp->message, wp->cause);
}

}  // namespace

asio::awaitable<std::expected<MssqlWriteReport, CoreError>> run_mssql_sink(
    SinkOutputPlan sink_plan, MssqlWriterSettings settings, RecordBatchStreamPtr stream, TargetValidationMode validation,
    std::optional<support::CancellationToken> cancellation) {
  // The plan and the connection string are moved into locals of the coroutine, so the references
  // given to the phases and to cleanup stay valid across every co_await.
  const SqlTargetPlan plan = std::move(sink_plan.plan);
  const std::string connection_string = std::move(sink_plan.connection_string);
  const LoadMode mode = plan.identity().load_mode;

  auto connected = co_await connect_target_client(plan, connection_string, cancellation);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto& client = connected->client;
  std::vector<PhaseTimingReport> timings{std::move(connected->timing)};

  // Cleanup outlives a stop of the call, not a second one (its abort).
  std::optional<support::CancellationToken> abort;
  if (cancellation) abort = cancellation->abort_token();

  auto prepare_timer = report::PhaseTimer::start_now("prepare_target_lifecycle");
  auto prepared = co_await prepare_target_lifecycle(client, plan);
  if (!prepared) {
    timings.push_back(prepare_timer.failed());
    auto failure = std::move(prepared.error());
    CoreError error = prepend_failure_timings(std::move(failure.error), std::move(timings));
    // Without doubt about the table the error returns at once and no cleanup runs. In doubt,
    // cleanup works from the table named in the failure, since there is no prepared target to use.
    if (!failure.in_doubt) co_return std::unexpected(std::move(error));
    // CREATE TABLE was sent but its reply did not come whole: the table may exist.
    client.set_cancellation(abort);
    // The flag is false because no batch has been written yet; later cleanups take it from the
    // write loop's state.
    CleanupConnection connection{&client, connection_string, false, abort};
    co_return std::unexpected(co_await run_created_table_cleanup(std::move(error), connection, plan, *failure.in_doubt));
  }
  timings.push_back(prepare_timer.completed());

  // Declared before the lambda that captures it by reference. Cleanup reads the state as
  // write_batches left it, not as it was when the lambda was made.
  WriteLoopState loop_state;
  // The lambda is itself a coroutine and captures by reference, so each call must be awaited while
  // this frame and the lambda are alive, as all calls below do. Failures after a successful
  // prepare use it, except a swap with an unknown result.
  auto cleanup = [&](CoreError error) -> asio::awaitable<CoreError> {
    // The stream's producer waits for nothing more, and cleanup must run even after a cancel.
    stream->cancel();
    client.set_cancellation(abort);
    CleanupConnection connection{&client, connection_string, loop_state.bulk_end_sent, abort};
    co_return co_await run_target_cleanup(std::move(error), connection, plan, *prepared);
  };

  auto before = co_await before_write_count(client, plan, *prepared, validation);
  if (!before) co_return std::unexpected(co_await cleanup(prepend_failure_timings(std::move(before.error()), timings)));

  auto written = co_await write_batches(settings, client, *stream, plan, *prepared, loop_state, cancellation);
  if (!written) co_return std::unexpected(co_await cleanup(prepend_failure_timings(std::move(written.error()), timings)));
  MssqlWriteReport report = with_cleanup(std::move(*written), prepared->created_table ? CleanupStatus::NotAttempted
                                                                                       : CleanupStatus::NotApplicable);
  // From here the report carries the connect and prepare timings. Later failures are built from
  // the report, so they must not prepend the list again.
  report.prepend_phase_timings(std::move(timings));

  auto validated = co_await validate_target(client, plan, *prepared, std::move(report), *before, validation);
  if (!validated) {
    CoreError error = std::move(validated.error());
    // The flag is raised before cleanup because the appended rows are in the target already. An
    // append that wrote 20 rows and then fails its count is reported as a possible partial write.
    if (mode == LoadMode::AppendExisting) error = mark_rows_committed(std::move(error));
    co_return std::unexpected(co_await cleanup(std::move(error)));
  }
  report = std::move(*validated);

  if (mode == LoadMode::Replace) {
    // The swap drops the old table, so it is reached with a passed status and no other; disabled
    // or unavailable is not enough.
    if (report.validation_status.kind() != report::ValidationStatus::Kind::Passed) {
      co_return std::unexpected(
          co_await cleanup(validation_failure(plan.identity(), report, "replace target swap requires passed staging validation")));
    }
    auto swap_timer = report::PhaseTimer::start_now("swap_target");
    auto swapped = co_await swap_replace_target(client, plan, *prepared);
    if (!swapped) {
      // Rewrapped with the validated report, so the error names the swap phase and keeps the
      // counts. The failed swap timing is then added after the earlier phases.
      auto error = rewrap_write_phase_failure(plan, std::move(swapped.error()), MssqlWritePhase::SwapTarget, report);
      error = append_failure_timings(std::move(error), {swap_timer.failed()});
      // A swap without an answer may have committed: the staging name is then no longer this call's.
      if (const auto* ctx = error.failure_context(); ctx != nullptr && ctx->report.partial_write_possible) {
        stream->cancel();
        CleanupConnection connection{&client, connection_string, loop_state.bulk_end_sent, abort};
        co_return std::unexpected(run_unknown_swap_cleanup(std::move(error), connection, plan, *prepared));
      }
      // With the flag false the swap is known not to have taken effect, so the staging table still
      // belongs to this call and the usual cleanup applies.
      co_return std::unexpected(co_await cleanup(std::move(error)));
    }
    report.append_phase_timings({swap_timer.completed()});
  }
  co_return report;
}

// Plans and then runs. A planning error returns before any connection is opened.
asio::awaitable<std::expected<MssqlWriteReport, CoreError>> write_batch_stream_to_mssql(
    std::shared_ptr<const arrow::Schema> table_schema, report::ResolvedOutputTarget target,
    arrow_mssql::SchemaPolicyOptions options, MssqlWriterSettings settings, RecordBatchStreamPtr stream,
    TargetValidationMode validation, std::optional<support::CancellationToken> cancellation) {
  auto plan = plan_sink_output(*table_schema, std::move(target), options);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  co_return co_await run_mssql_sink(std::move(*plan), std::move(settings), std::move(stream), validation,
                                    std::move(cancellation));
}

}  // namespace quorvel::sql_server
