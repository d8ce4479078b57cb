/*
 * Measures phases on the monotonic clock and keeps one timing record per phase name. The completed
 * and failed builders read the clock themselves and pass the difference through the saturating
 * conversion, so they must be called as the phase ends.
 */
#include "report/phase_timing.hpp"

#include <limits>

namespace quorvel::report {

// Splits the duration into whole seconds and a remainder, so each part can be checked before it is
// scaled. For 1 s and 500,002,700 ns, whole is 1,000,000 and frac is 500,002, giving 1,500,002.
std::uint64_t saturating_micros(MonotonicClock::duration elapsed) noexcept {
  using namespace std::chrono;
  // Without this, a negative count would wrap to a huge value in the unsigned casts below.
  if (elapsed <= MonotonicClock::duration::zero()) return 0;
  const auto secs = duration_cast<seconds>(elapsed);
  const auto sub_ns = duration_cast<nanoseconds>(elapsed - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division because the product itself could wrap.
  if (s > kMax / 1'000'000) return kMax;
  const std::uint64_t whole = s * 1'000'000;
  const auto frac = static_cast<std::uint64_t>(sub_ns) / 1'000;
  return whole > kMax - frac ? kMax : whole + frac;
}

// Divides the already capped microseconds, so 1,999 microseconds give 1 and the largest result is
// (2^64-1)/1000.
std::uint64_t saturating_millis(MonotonicClock::duration elapsed) noexcept { return saturating_micros(elapsed) / 1'000; }

PhaseTimingReport PhaseTimingReport::completed(std::string_view phase_name, MonotonicClock::time_point start) {
  return {std::string(phase_name), PhaseStatus::completed(), saturating_micros(MonotonicClock::now() - start)};
}

PhaseTimingReport PhaseTimingReport::failed(std::string_view phase_name, MonotonicClock::time_point start) {
  return {std::string(phase_name), PhaseStatus::failed(), saturating_micros(MonotonicClock::now() - start)};
}

// No start is taken and the elapsed time stays absent, which differs from a measured zero.
PhaseTimingReport PhaseTimingReport::skipped(std::string_view phase_name, ValidationReason reason) {
  return {std::string(phase_name), PhaseStatus::skipped(reason), std::nullopt};
}

PhaseTimingReport PhaseTimingReport::not_started(std::string_view phase_name, ValidationReason reason) {
  return {std::string(phase_name), PhaseStatus::not_started(reason), std::nullopt};
}

void upsert_phase_timing(std::vector<PhaseTimingReport>& timings, PhaseTimingReport timing) {
  for (auto& t : timings) {
    if (t.phase_name == timing.phase_name) {
      t = std::move(timing);
      // Leaving here keeps the moved-from timing from being appended below.
      return;
    }
  }
  timings.push_back(std::move(timing));
}

}  // namespace quorvel::report
