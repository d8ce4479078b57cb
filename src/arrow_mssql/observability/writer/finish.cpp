/*
 * Reports the finish step as a span and its started, completed or failed event. finish_span stores
 * the backend and the written totals, and the later events read them back from the observer, so
 * they show the totals as they stood at opening. Only the outcome events add elapsed time.
 */
#include "arrow_mssql/observability/writer.hpp"

namespace quorvel::arrow_mssql {

using observability::Callsite;
using observability::Field;
using observability::Level;

FinishObserver finish_span(WriteBackend backend, std::uint64_t rows_written, std::uint64_t batches_written) {
  // Positional: the order must follow FinishObserver's members. The last two have the same type,
  // so swapping them would still compile and exchange rows with batches.
  FinishObserver obs{{}, {}, backend, rows_written, batches_written};
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.finish"};
  if (site.enabled()) {
    const Field f[] = {{"phase", "finish"}, {"backend", backend_name(backend)}, {"rows_written", rows_written},
                       {"batches_written", batches_written}};
    obs.span = observability::Span::open(site, f);
  }
  // Read after the span is opened, so that cost isn't counted.
  obs.started = std::chrono::steady_clock::now();
  return obs;
}

void emit_finish_started(const FinishObserver& obs) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.finish.started"};
  if (!site.enabled()) return;
  const Field f[] = {{"phase", "finish"}, {"telemetry_event", "arrow_varnix.finish.started"},
                     {"backend", backend_name(obs.backend)}, {"rows_written", obs.rows_written},
                     {"batches_written", obs.batches_written}, {"finish_result", "started"}};
  site.emit(f, obs.span);
}

void emit_finish_completed(const FinishObserver& obs) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.finish.completed"};
  if (!site.enabled()) return;
  const Field f[] = {{"phase", "finish"}, {"telemetry_event", "arrow_varnix.finish.completed"},
                     {"backend", backend_name(obs.backend)}, {"rows_written", obs.rows_written},
                     {"batches_written", obs.batches_written}, {"finish_result", "success"},
                     {"elapsed_us", elapsed_us(std::chrono::steady_clock::now() - obs.started)}};
  site.emit(f, obs.span);
}

// Differs from its siblings in more than the result: the phase is "finalize", and the totals go
// out as accepted_rows_before and accepted_batches_before. Queries on rows_written or on phase
// "finish" won't pick up failures.
void emit_finish_failed(const FinishObserver& obs, const MssqlWriteError& error) {
  static constinit Callsite site{kTelemetryTarget, Level::Error, "arrow_varnix.finish.failed"};
  if (!site.enabled()) return;
  const std::string codes = error.diagnostic_codes();
  const Field f[] = {{"phase", "finalize"}, {"telemetry_event", "arrow_varnix.finish.failed"},
                     {"backend", backend_name(obs.backend)}, {"accepted_rows_before", obs.rows_written},
                     {"accepted_batches_before", obs.batches_written}, {"finish_result", "failure"},
                     {"error_summary", error.kind_text()}, {"diagnostic_codes", codes},
                     {"elapsed_us", elapsed_us(std::chrono::steady_clock::now() - obs.started)}};
  site.emit(f, obs.span);
}

}  // namespace quorvel::arrow_mssql
