/*
 * Runs one output's write: opens the bulk writer, pulls batches from the stream until it ends,
 * checks and writes each, then finishes the load. Clocks and row counters gathered on the way feed
 * one progress record, built at every exit after opening and used for both the finished event and
 * the returned report or error. Cancellation is looked at before each poll and again when a poll,
 * write or finish fails, so that a failure it caused is reported as cancelled.
 */
#include "sql_server/execution/write/write_batches.hpp"

#include <limits>

#include "observability/telemetry/events.hpp"
#include "sql_server/execution/write/loop_timings.hpp"
#include "sql_server/execution/write_failure.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;
using report::MonotonicClock;
using report::PhaseStatus;
using report::RowCountQuality;
using report::ValidationReason;
using report::ValidationStatus;

namespace {

// Testing against max - b avoids the wrap that a + b could make: max plus 1 stays max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Input counts a batch when it arrives, output only once it is written, so after a failed batch
// the input side is ahead by that batch.
struct LoopCounters {
  std::uint64_t input_batches = 0, input_rows = 0, output_batches = 0, output_rows = 0;
};

// The connection's I/O fails once the write is cancelled (reads stop at the token): that failure is
// the cancel's doing, not the server's.
bool failed_by_cancel(const MssqlWriteError& error, const std::optional<support::CancellationToken>& cancellation) {
  // Only a Varnix error qualifies: a refused value is still reported as such even if a cancel came
  // in at the same time.
  return cancellation && cancellation->cancelled() && error.innermost().get<MssqlWriteError::Varnix>() != nullptr;
}

}  // namespace

CoreError batch_schema_validation_failure(const SqlTargetPlan& plan, const MssqlWriteError& error,
                                          MssqlWriteProgress progress) {
  report::MssqlWriteFailureContext context{MssqlWritePhase::ValidateBatchSchema,
                                           report::new_write_report(report_identity(plan), std::move(progress)),
                                           {},
                                           std::nullopt};
  context.diagnostics = write_diagnostics(error);
  return CoreError::batch_schema_validation(std::move(context), report::to_error_source(error));
}

asio::awaitable<std::expected<MssqlWriteReport, CoreError>> write_batches(
    const MssqlWriterSettings& settings, tds_client::client::TdsClient& client, RecordBatchStream& stream,
    const SqlTargetPlan& plan, const PreparedTarget& prepared, WriteLoopState& state,
    const std::optional<support::CancellationToken>& cancellation) {
  const auto& id = plan.identity();
  auto init_timer = report::PhaseTimer::start_now("initialize_writer");
  auto opened = co_await open_bulk_writer(plan, prepared, client, settings);
  // The stream's started event has not been emitted yet, so this exit needs no finished event; the
  // failed opening still hands over its timing.
  if (!opened) co_return std::unexpected(prepend_failure_timings(std::move(opened.error()), {init_timer.failed()}));
  auto init_timing = init_timer.completed();
  BulkWriter writer = std::move(*opened);
  // A cancel must not wait for the engine's next batch.
  support::CancellationToken::Registration stream_hook;
  // The registration is declared outside the if so that it lasts until the function ends. The hook
  // refers to stream, which must stay alive that long.
  if (cancellation) stream_hook = cancellation->on_cancel([&stream] { stream.cancel(); });

  observability::emit_batch_stream_started(id.output_name, id.target_table, id.load_mode);
  const auto loop_start = MonotonicClock::now();
  WriteLoopClocks clocks;
  LoopCounters n;

  // The report as the loop leaves it; `finished` tells whether the stream ended.
  auto progress = [&](WriteLoopOutcome outcome) {
    // When finalize fails the stream was already read to its end, so the row count is exact and
    // batch shaping counts as completed.
    const bool failed_in_loop = outcome != WriteLoopOutcome::Finished && outcome != WriteLoopOutcome::FinalizeFailed;
    MssqlWriteProgress p;
    p.output_row_count = failed_in_loop ? RowCountQuality::partial(n.input_rows) : RowCountQuality::exact(n.input_rows);
    p.validation_status = ValidationStatus::skipped(outcome == WriteLoopOutcome::Finished ? ValidationReason::NotExecuted
                                                                                          : ValidationReason::FailureBeforeValidation);
    p.batch_shaping = {failed_in_loop ? PhaseStatus::failed() : PhaseStatus::completed(), n.input_batches, n.input_rows,
                       n.output_batches, n.output_rows};
    p.rows_written = n.output_rows;
    p.batches_written = n.output_batches;
    p.elapsed_ms = report::saturating_millis(MonotonicClock::now() - loop_start);
    // In append mode, a failure in the second batch after 1000 written rows sets this; a failure
    // in the first does not. The batch count is tested too, since a written batch may have zero
    // rows.
    p.partial_write_possible = outcome != WriteLoopOutcome::Finished && id.load_mode == report::LoadMode::AppendExisting &&
                               (n.output_rows > 0 || n.output_batches > 0);
    p.phase_timings.push_back(init_timing);
    auto loop = write_loop_phase_timings(outcome, clocks);
    p.phase_timings.insert(p.phase_timings.end(), loop.begin(), loop.end());
    return p;
  };
  auto finish_event = [&](const MssqlWriteProgress& p) {
    observability::emit_batch_stream_finished(id.output_name, id.target_table, id.load_mode, p.batch_shaping);
  };

  for (;;) {
    // Also catches a cancel that came during opening, before the hook was set, or while the
    // previous batch was being written.
    if (cancellation && cancellation->cancelled()) {
      auto p = progress(WriteLoopOutcome::PollFailed);
      // The event reads p before it is moved into the error; the exits below keep the same order.
      finish_event(p);
      co_return std::unexpected(write_phase_failure(plan, MssqlWritePhase::PollBatchStream, std::move(p),
                                                    std::string(kWriteCancelled)));
    }
    auto poll_start = MonotonicClock::now();
    auto next = co_await stream.next();
    add_saturating(clocks.poll, MonotonicClock::now() - poll_start);
    if (!next) {
      auto p = progress(WriteLoopOutcome::PollFailed);
      finish_event(p);
      // The stream's own error stays as the source, and the message becomes the cancelled text.
      if (cancellation && cancellation->cancelled()) {  // the stream ended because the write was cancelled
        co_return std::unexpected(write_phase_failure(plan, MssqlWritePhase::PollBatchStream, std::move(p),
                                                      std::string(kWriteCancelled),
                                                      report::ErrorSource::from_chain(next.error().outgoing_chain())));
      }
      co_return std::unexpected(write_phase_failure(plan, MssqlWritePhase::PollBatchStream, std::move(p),
                                                  next.error().display(), next.error().cause_below()));
    }
    // A null batch is the end of the stream. A batch with zero rows is not: it is validated,
    // written and counted.
    if (*next == nullptr) break;
    std::shared_ptr<arrow::RecordBatch> batch = std::move(*next);
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    // Counted before validation and writing, so the write failure path subtracts to find where the
    // batch began. With batches of 1000, 1000 and 500 rows and the third refused, it passes batch
    // index 2 and row offset 2000.
    n.input_batches = sat_add(n.input_batches, 1);
    n.input_rows = sat_add(n.input_rows, rows);

    auto validate_start = MonotonicClock::now();
    auto valid = arrow_mssql::validate_batch_schema(*batch, plan.schema.column_mappings);
    add_saturating(clocks.validate, MonotonicClock::now() - validate_start);
    if (!valid) {
      auto p = progress(WriteLoopOutcome::SchemaFailed);
      finish_event(p);
      co_return std::unexpected(batch_schema_validation_failure(plan, valid.error(), std::move(p)));
    }

    auto write_start = MonotonicClock::now();
    auto wrote = co_await bulk_write_batch(writer, *batch);
    // Added before the result is tested, so a failing batch's time is in the report.
    add_saturating(clocks.write, MonotonicClock::now() - write_start);
    if (!wrote) {
      auto p = progress(WriteLoopOutcome::WriteFailed);
      finish_event(p);
      // A refused value is named by its place in the output, not only in this batch.
      auto located = std::move(wrote.error()).located_in_output(n.input_batches - 1, n.input_rows - rows);
      if (failed_by_cancel(located, cancellation)) {
        co_return std::unexpected(write_phase_failure(plan, MssqlWritePhase::WriteBatch, std::move(p),
                                                      std::string(kWriteCancelled), report::to_error_source(located)));
      }
      co_return std::unexpected(write_phase_failure(plan, MssqlWritePhase::WriteBatch, std::move(p), located));
    }
    n.output_batches = sat_add(n.output_batches, 1);
    n.output_rows = sat_add(n.output_rows, rows);
  }

  auto finalize_start = MonotonicClock::now();
  // Has to precede the await, so that the flag is already set when the finish fails.
  state.bulk_end_sent = true;  // from here the server may commit the load, whatever the reply says
  auto finished = co_await finish_bulk_write(writer);
  add_saturating(clocks.finalize, MonotonicClock::now() - finalize_start);
  if (!finished) {
    auto p = progress(WriteLoopOutcome::FinalizeFailed);
    finish_event(p);
    if (failed_by_cancel(finished.error(), cancellation)) {
      co_return std::unexpected(write_phase_failure(plan, MssqlWritePhase::Finalize, std::move(p),
                                                    std::string(kWriteCancelled), report::to_error_source(finished.error())));
    }
    co_return std::unexpected(write_phase_failure(plan, MssqlWritePhase::Finalize, std::move(p), finished.error()));
  }
  auto p = progress(WriteLoopOutcome::Finished);
  finish_event(p);
  co_return report::new_write_report(report_identity(plan), std::move(p));
}

}  // namespace quorvel::sql_server
