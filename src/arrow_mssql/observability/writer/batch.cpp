/*
 * Reports a batch write as a span plus started, completed or failed events. batch_write_span
 * captures the batch's size and the totals accepted so far, and the events later rebuild the same
 * base fields from that observer through span_fields, then append their own outcome. Values known
 * only afterwards, such as the new totals or the error, arrive as arguments. reported_phase_name
 * stands beside this path and maps an error to a phase name of the kind emit_batch_write_failed
 * accepts.
 */
#include <limits>
#include <vector>

#include <arrow/record_batch.h>

#include "arrow_mssql/observability/writer.hpp"

namespace quorvel::arrow_mssql {

using observability::Callsite;
using observability::Field;
using observability::Level;

namespace {

// The event must stay second: batch_write_span removes the element at index 1 to get the span's
// fields, so a reorder would drop another field there.
std::vector<Field> span_fields(const BatchWriteObserver& obs, std::string_view phase, std::string_view event) {
  return {{"phase", phase},
          {"telemetry_event", event},
          {"backend", backend_name(obs.backend)},
          {"attempted_batch_ordinal", obs.attempted_batch_ordinal},
          {"batch_row_count", obs.batch_row_count},
          {"batch_column_count", obs.batch_column_count},
          {"batch_is_empty", obs.batch_is_empty},
          {"accepted_rows_before", obs.accepted_rows_before},
          {"accepted_batches_before", obs.accepted_batches_before}};
}

}  // namespace

BatchWriteObserver batch_write_span(WriteBackend backend, std::uint64_t accepted_rows_before,
                                    std::uint64_t accepted_batches_before, const arrow::RecordBatch& batch) {
  BatchWriteObserver obs;
  obs.backend = backend;
  obs.accepted_rows_before = accepted_rows_before;
  obs.accepted_batches_before = accepted_batches_before;
  // Counts from 1: with 41 accepted batches this is attempt 42. At the largest value it stays put,
  // since adding 1 would wrap to 0.
  obs.attempted_batch_ordinal = accepted_batches_before == std::numeric_limits<std::uint64_t>::max()
                                    ? accepted_batches_before
                                    : accepted_batches_before + 1;
  obs.batch_row_count = static_cast<std::uint64_t>(batch.num_rows());
  obs.batch_column_count = static_cast<std::uint64_t>(batch.num_columns());
  obs.batch_is_empty = batch.num_rows() == 0;
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.batch_write"};
  if (site.enabled()) {
    auto f = span_fields(obs, "batch_write", "");
    f.erase(f.begin() + 1);  // spans carry no telemetry_event
    obs.span = observability::Span::open(site, f);
  }
  // Set even when the span is disabled, because the completed and failed events have their own
  // callsites and may still need it.
  obs.started = std::chrono::steady_clock::now();
  return obs;
}

void emit_batch_write_started(const BatchWriteObserver& obs) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.batch_write.started"};
  if (!site.enabled()) return;
  auto f = span_fields(obs, "batch_write", "arrow_varnix.batch_write.started");
  f.push_back({"batch_write_result", "started"});
  site.emit(f, obs.span);
}

void emit_batch_write_completed(const BatchWriteObserver& obs, std::uint64_t rows_after, std::uint64_t batches_after) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.batch_write.completed"};
  if (!site.enabled()) return;
  auto f = span_fields(obs, "batch_write", "arrow_varnix.batch_write.completed");
  f.push_back({"accepted_rows_after", rows_after});
  f.push_back({"accepted_batches_after", batches_after});
  f.push_back({"batch_write_result", "success"});
  f.push_back({"elapsed_us", elapsed_us(std::chrono::steady_clock::now() - obs.started)});
  site.emit(f, obs.span);
}

// phase_name replaces the fixed "batch_write" phase, so a failure shows the step it came from,
// while the event name stays the same.
void emit_batch_write_failed(const BatchWriteObserver& obs, std::string_view phase_name, const MssqlWriteError& error) {
  static constinit Callsite site{kTelemetryTarget, Level::Error, "arrow_varnix.batch_write.failed"};
  if (!site.enabled()) return;
  const std::string codes = error.diagnostic_codes();
  auto f = span_fields(obs, phase_name, "arrow_varnix.batch_write.failed");
  f.push_back({"batch_write_result", "failure"});
  f.push_back({"error_summary", error.kind_text()});
  f.push_back({"diagnostic_codes", codes});
  f.push_back({"elapsed_us", elapsed_us(std::chrono::steady_clock::now() - obs.started)});
  site.emit(f, obs.span);
}

// A phase context wins over the error's variant because it names the step directly. Without one, a
// ValueConversion error gives "value_conversion", and a variant not listed falls back to
// "batch_write".
std::string_view reported_phase_name(const MssqlWriteError& error) noexcept {
  if (const auto* c = error.get<MssqlWriteError::WritePhaseContext>()) return display_name(c->phase);
  if (error.get<MssqlWriteError::Planning>() != nullptr) return "schema_planning";
  if (error.get<MssqlWriteError::ValueConversion>() != nullptr) return "value_conversion";
  if (error.get<MssqlWriteError::DirectEncoding>() != nullptr) return "direct_encoding";
  return "batch_write";
}

}  // namespace quorvel::arrow_mssql
