/*
 * Runs a list of outputs one after another and returns an outcome for each, in the order of the
 * items. Each output opens its stream, passes it to the given write step and turns the result into
 * a success or failure with its timings. The first failure stops further writing: the remaining
 * items are recorded as skipped and carry that output's name. A failed output is therefore an
 * outcome in the list, while the function's own error means a rejected parallelism setting.
 */
#include "sql_server/execution/workflow/runner.hpp"

#include <format>

#include "observability/telemetry/events.hpp"

namespace quorvel::sql_server {

using report::PhaseTimingReport;
using report::ValidationReason;
using report::WriteAllOutputOutcome;

namespace {

// Opens no stream and sends no started event, but still has a span and keeps the planning timings,
// so a skipped output shows up in telemetry and in the result.
WriteAllOutputOutcome run_one_skipped(const OutputWorkItem& item, const std::string& failed) {
  const auto identity = report::output_identity_of(item.target);
  auto span = observability::emit_output_span(identity.output_name, identity.target_table, identity.load_mode);
  auto outcome = report::write_all_skipped_after_failure(identity, failed, item.planning_timings);
  observability::emit_output_skipped(identity.output_name, identity.target_table, identity.load_mode, "prior_failure", span);
  return outcome;
}

asio::awaitable<WriteAllOutputOutcome> run_one(OutputWorkItem& item, const SqlWriteStep& sql_write) {
  const auto identity = report::output_identity_of(item.target);
  auto span = observability::emit_output_span(identity.output_name, identity.target_table, identity.load_mode);
  observability::emit_output_started(identity.output_name, identity.target_table, identity.load_mode, span);
  std::vector<PhaseTimingReport> timings = item.planning_timings;

  // Moves the collected timings out, so it can be used once; both uses return straight after it
  // and add their timing entries first.
  auto failed = [&](const report::CoreError& error) {
    auto outcome = report::write_all_failure_from_error(identity, error, std::move(timings));
    observability::emit_output_failed(identity.output_name, identity.target_table, identity.load_mode, outcome.error, span);
    return WriteAllOutputOutcome{std::move(outcome)};
  };

  auto setup_timer = report::PhaseTimer::start_now("output_stream_setup");
  // The factory is held in a local until the output is done. If it is a coroutine lambda, its
  // captures must outlive the await.
  auto factory = std::move(item.open_stream);
  auto stream = co_await factory();
  if (!stream) {
    timings.push_back(setup_timer.failed());
    // Phases that were never reached are listed as not started, so the failure accounts for the
    // write and validation as well as the setup.
    timings.push_back(PhaseTimingReport::not_started("sql_write", ValidationReason::NotExecuted));
    timings.push_back(PhaseTimingReport::not_started("validation", ValidationReason::FailureBeforeValidation));
    co_return failed(stream.error());
  }
  timings.push_back(setup_timer.completed());
  auto write_timer = report::PhaseTimer::start_now("sql_write");
  auto written = co_await sql_write(item, std::move(*stream));
  if (!written) {
    timings.push_back(write_timer.failed());
    timings.push_back(PhaseTimingReport::not_started("validation", ValidationReason::FailureBeforeValidation));
    co_return failed(written.error());
  }
  timings.push_back(write_timer.completed());
  // Planning, stream setup and the write step go in front of the phases that the write itself
  // reported.
  written->prepend_phase_timings(std::move(timings));
  observability::emit_output_completed(written->output_name, written->target_table, written->load_mode, span);
  co_return WriteAllOutputOutcome{report::WriteAllOutputSucceeded{std::move(*written)}};
}

}  // namespace

// Limits are checked before any item is touched, and 1 is the only accepted value: 0 and 4 both
// return a planning error with no output started.
asio::awaitable<std::expected<std::vector<WriteAllOutputOutcome>, CoreError>> run_mssql_outputs(
    std::vector<OutputWorkItem> items, std::uint64_t max_parallel_outputs, SqlWriteStep sql_write) {
  if (max_parallel_outputs == 0) {
    co_return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{"max_parallel_outputs must be at least 1"}));
  }
  if (max_parallel_outputs > 1) {
    co_return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{
        std::format("parallel MSSQL output writers are not supported; requested {}", max_parallel_outputs)}));
  }
  std::vector<WriteAllOutputOutcome> outcomes;
  outcomes.reserve(items.size());
  // Keeps the first failed name for the rest of the run. With outputs A, B and C where B fails, A
  // is a success, B a failure, and C is skipped naming B.
  std::optional<std::string> first_failed;
  for (auto& item : items) {
    if (first_failed) {
      outcomes.push_back(run_one_skipped(item, *first_failed));
    } else {
      outcomes.push_back(co_await run_one(item, sql_write));
      if (std::holds_alternative<report::WriteAllOutputFailure>(outcomes.back())) {
        // The name is read before the item is reset below; run_one itself moves just the stream
        // factory out of it.
        first_failed = report::output_identity_of(item.target).output_name;
      }
    }
    item = OutputWorkItem{};  // its factory, stream and connection go before the next output starts
  }
  co_return outcomes;
}

}  // namespace quorvel::sql_server
