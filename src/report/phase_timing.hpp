#pragma once
// Phase timing records and the monotonic microsecond rule they use.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/vocabulary.hpp"

namespace quorvel::report {

using MonotonicClock = std::chrono::steady_clock;

// Whole microseconds of a duration (negative counts as 0), saturating at 2^64-1.
std::uint64_t saturating_micros(MonotonicClock::duration elapsed) noexcept;
// Whole milliseconds, saturating likewise.
std::uint64_t saturating_millis(MonotonicClock::duration elapsed) noexcept;

struct PhaseTimingReport {
  std::string phase_name;
  PhaseStatus status = PhaseStatus::completed();
  std::optional<std::uint64_t> elapsed_micros;

  static PhaseTimingReport completed(std::string_view phase_name, MonotonicClock::time_point start);
  static PhaseTimingReport failed(std::string_view phase_name, MonotonicClock::time_point start);
  static PhaseTimingReport skipped(std::string_view phase_name, ValidationReason reason);
  static PhaseTimingReport not_started(std::string_view phase_name, ValidationReason reason);

  friend bool operator==(const PhaseTimingReport&, const PhaseTimingReport&) = default;
};

// A phase name and the instant it started.
struct PhaseTimer {
  std::string phase_name;
  MonotonicClock::time_point start;

  static PhaseTimer start_now(std::string_view phase_name) { return {std::string(phase_name), MonotonicClock::now()}; }
  PhaseTimingReport completed() const { return PhaseTimingReport::completed(phase_name, start); }
  PhaseTimingReport failed() const { return PhaseTimingReport::failed(phase_name, start); }
};

// Replaces the first entry with the same name (bytewise) in place, else appends.
void upsert_phase_timing(std::vector<PhaseTimingReport>& timings, PhaseTimingReport timing);

}  // namespace quorvel::report
