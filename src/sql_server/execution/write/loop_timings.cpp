/*
 * Turns the clocks a write loop gathered into five phase records, whichever way the loop ended.
 * The outcome decides which phase is marked failed, and an absent clock marks a step that did not
 * run. The adders sum a step's time over repeated batches and stop at the maximum instead of
 * overflowing.
 */
#include "sql_server/execution/write/loop_timings.hpp"

#include <limits>

namespace quorvel::sql_server {

using report::MonotonicClock;
using report::PhaseStatus;
using report::PhaseTimingReport;
using report::ValidationReason;

// Compares before adding, because signed overflow is undefined. With into at max - 5 and d at 10,
// into is above max - 10, so the result is max.
void add_saturating(MonotonicClock::duration& into, MonotonicClock::duration d) noexcept {
  using Rep = MonotonicClock::duration::rep;
  const Rep max = std::numeric_limits<Rep>::max();
  if (d.count() > 0 && into.count() > max - d.count()) {
    into = MonotonicClock::duration(max);
  } else {
    into += d;
  }
}

// The first call makes the clock present, even for a zero d, and presence is what later reports
// the step as run.
void add_saturating(std::optional<MonotonicClock::duration>& into, MonotonicClock::duration d) noexcept {
  if (!into) into = MonotonicClock::duration{};
  add_saturating(*into, d);
}

PhaseTimingReport timing_from_duration(std::string_view name, PhaseStatus status, MonotonicClock::duration elapsed) {
  PhaseTimingReport t;
  t.phase_name = std::string(name);
  t.status = status;
  t.elapsed_micros = report::saturating_micros(elapsed);
  return t;
}

std::vector<PhaseTimingReport> write_loop_phase_timings(WriteLoopOutcome outcome, const WriteLoopClocks& clocks) {
  auto measured = [](std::string_view name, const std::optional<MonotonicClock::duration>& d) {
    return d ? timing_from_duration(name, PhaseStatus::completed(), *d)
             : PhaseTimingReport::not_started(name, ValidationReason::NotExecuted);
  };
  // The failed step is listed as failed even if its clock is absent, with zero elapsed.
  auto failed_or = [&](bool failed, std::string_view name, const std::optional<MonotonicClock::duration>& d) {
    return failed ? timing_from_duration(name, PhaseStatus::failed(), d.value_or(MonotonicClock::duration{}))
                  : measured(name, d);
  };
  std::vector<PhaseTimingReport> out;
  out.reserve(5);
  out.push_back(timing_from_duration("poll_batch_stream",
                                     outcome == WriteLoopOutcome::PollFailed ? PhaseStatus::failed() : PhaseStatus::completed(),
                                     clocks.poll));
  // If the second batch fails its schema check, validate is failed with the time of both batches,
  // while write stays completed with the first batch's time. An empty stream leaves both not
  // started.
  out.push_back(failed_or(outcome == WriteLoopOutcome::SchemaFailed, "validate_batch_schema", clocks.validate));
  out.push_back(failed_or(outcome == WriteLoopOutcome::WriteFailed, "write_batch", clocks.write));
  switch (outcome) {
    case WriteLoopOutcome::Finished:
      out.push_back(timing_from_duration("finalize", PhaseStatus::completed(), clocks.finalize.value_or(MonotonicClock::duration{})));
      out.push_back(PhaseTimingReport::not_started("validation", ValidationReason::NotExecuted));
      break;
    case WriteLoopOutcome::FinalizeFailed:
      out.push_back(timing_from_duration("finalize", PhaseStatus::failed(), clocks.finalize.value_or(MonotonicClock::duration{})));
      out.push_back(PhaseTimingReport::not_started("validation", ValidationReason::FailureBeforeValidation));
      break;
    // The three failures inside the loop end here, as none of them reached finalize.
    default:
      out.push_back(PhaseTimingReport::not_started("finalize", ValidationReason::NotExecuted));
      out.push_back(PhaseTimingReport::not_started("validation", ValidationReason::FailureBeforeValidation));
      break;
  }
  return out;
}

}  // namespace quorvel::sql_server
