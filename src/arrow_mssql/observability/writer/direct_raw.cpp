/*
 * Emits the measuring, range-planning, packet-write and failure events of direct encoding. Each
 * function returns at once for another backend, so callers can invoke it unconditionally, and
 * returns too if its callsite is disabled, before a field is built. Nothing is kept between calls:
 * counts and durations come in ready-made, and the events go out without a span. The progress
 * events are Debug level, while the failure is Error level.
 */
#include <vector>

#include <arrow/record_batch.h>

#include "arrow_mssql/observability/writer.hpp"

namespace quorvel::arrow_mssql {

using observability::Callsite;
using observability::Field;
using observability::Level;

// The backend field can be a literal because the guard leaves only DirectRawBulk. Batch rows and
// encoded rows are separate arguments and are reported as given, with no check that they agree.
void emit_direct_raw_measured(WriteBackend backend, std::uint64_t rows, std::uint64_t columns,
                              std::uint64_t encoded_rows, std::uint64_t encoded_bytes,
                              std::chrono::steady_clock::duration duration) {
  if (backend != WriteBackend::DirectRawBulk) return;
  static constinit Callsite site{kTelemetryTarget, Level::Debug, "arrow_varnix.direct_raw.measured"};
  if (!site.enabled()) return;
  const Field f[] = {{"phase", "direct_encoding"}, {"telemetry_event", "arrow_varnix.direct_raw.measured"},
                     {"backend", "DirectRawBulk"}, {"batch_row_count", rows}, {"batch_column_count", columns},
                     {"encoded_row_count", encoded_rows}, {"encoded_byte_count", encoded_bytes},
                     {"elapsed_us", elapsed_us(duration)}};
  site.emit(f);
}

// Carries only the number of ranges; the bounds of a range appear in the packet-write and failure
// events.
void emit_direct_raw_ranges_planned(WriteBackend backend, std::uint64_t rows, std::uint64_t columns,
                                    std::uint64_t encoded_bytes, std::uint64_t ranges,
                                    std::chrono::steady_clock::duration duration) {
  if (backend != WriteBackend::DirectRawBulk) return;
  static constinit Callsite site{kTelemetryTarget, Level::Debug, "arrow_varnix.direct_raw.ranges_planned"};
  if (!site.enabled()) return;
  const Field f[] = {{"phase", "direct_encoding"}, {"telemetry_event", "arrow_varnix.direct_raw.ranges_planned"},
                     {"backend", "DirectRawBulk"}, {"batch_row_count", rows}, {"batch_column_count", columns},
                     {"encoded_byte_count", encoded_bytes}, {"encoded_range_count", ranges},
                     {"elapsed_us", elapsed_us(duration)}};
  site.emit(f);
}

// Describes one range rather than the batch: no batch size is sent, and the phase is
// "packet_write" where the two events above use "direct_encoding".
void emit_direct_raw_packet_write_completed(WriteBackend backend, std::uint64_t start, std::uint64_t count,
                                            std::uint64_t bytes, std::chrono::steady_clock::duration duration) {
  if (backend != WriteBackend::DirectRawBulk) return;
  static constinit Callsite site{kTelemetryTarget, Level::Debug, "arrow_varnix.direct_raw.packet_write.completed"};
  if (!site.enabled()) return;
  const Field f[] = {{"phase", "packet_write"}, {"telemetry_event", "arrow_varnix.direct_raw.packet_write.completed"},
                     {"backend", "DirectRawBulk"}, {"encoded_row_start", start}, {"encoded_row_count", count},
                     {"encoded_byte_count", bytes}, {"elapsed_us", elapsed_us(duration)}};
  site.emit(f);
}

// Unlike the events above it has no elapsed time, and the phase comes from the caller.
void emit_direct_raw_failed(WriteBackend backend, std::string_view phase_name, const arrow::RecordBatch& batch,
                            std::optional<DirectRangeRef> range, const MssqlWriteError& error) {
  if (backend != WriteBackend::DirectRawBulk) return;
  static constinit Callsite site{kTelemetryTarget, Level::Error, "arrow_varnix.direct_raw.failed"};
  if (!site.enabled()) return;
  const std::string codes = error.diagnostic_codes();
  // A vector, since the field count varies: seven fields without a range, nine with one.
  std::vector<Field> f = {{"phase", phase_name},
                          {"telemetry_event", "arrow_varnix.direct_raw.failed"},
                          {"backend", "DirectRawBulk"},
                          {"batch_row_count", static_cast<std::uint64_t>(batch.num_rows())},
                          {"batch_column_count", static_cast<std::uint64_t>(batch.num_columns())}};
  if (range) {
    f.push_back({"encoded_row_start", range->start_row});
    f.push_back({"encoded_row_count", range->row_count});
  }
  f.push_back({"diagnostic_codes", codes});
  f.push_back({"error_summary", error.kind_text()});
  site.emit(f);
}

}  // namespace quorvel::arrow_mssql
