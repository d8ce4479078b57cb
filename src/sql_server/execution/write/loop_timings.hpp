#pragma once
// The five timing records the write loop hands the sink, fixed per way the loop ended.
#include <optional>
#include <vector>

#include "report/phase_timing.hpp"

namespace quorvel::sql_server {

enum class WriteLoopOutcome { PollFailed, SchemaFailed, WriteFailed, FinalizeFailed, Finished };

struct WriteLoopClocks {
  report::MonotonicClock::duration poll{};
  std::optional<report::MonotonicClock::duration> validate;  // present once a batch was validated
  std::optional<report::MonotonicClock::duration> write;     // present once a batch write ran
  std::optional<report::MonotonicClock::duration> finalize;
};

// Adds `d` to `into`, saturating.
void add_saturating(report::MonotonicClock::duration& into, report::MonotonicClock::duration d) noexcept;
void add_saturating(std::optional<report::MonotonicClock::duration>& into, report::MonotonicClock::duration d) noexcept;

// poll_batch_stream, validate_batch_schema, write_batch, finalize, validation, in that order.
std::vector<report::PhaseTimingReport> write_loop_phase_timings(WriteLoopOutcome outcome, const WriteLoopClocks& clocks);

report::PhaseTimingReport timing_from_duration(std::string_view name, report::PhaseStatus status,
                                               report::MonotonicClock::duration elapsed);

}  // namespace quorvel::sql_server
