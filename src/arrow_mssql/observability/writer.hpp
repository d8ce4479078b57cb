/*
 * Declares an observer each for initialization, batch write and finish, and the functions that
 * open and report them. A span function fills an observer and notes the start time, the started
 * event follows, and a completed or failed event reports the outcome from the same observer, which
 * the caller keeps alive and passes by reference. Initialization also has record functions that
 * update its observer between events. The direct-encoding functions take no observer: they receive
 * what they report as arguments.
 */
#pragma once
// Writer telemetry (target "arrow_varnix"): the writer-initialization, batch-write and finish spans
// with their events, and the direct-encoding events of DirectRawBulk batches. Observation only.
// Spans are immutable once open, so values recorded later (resolved backend, target validation) are
// kept in the observer and carried by the events.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "arrow_mssql/connection.hpp"
#include "arrow_mssql/error.hpp"
#include "arrow_mssql/observability/schema.hpp"
#include "observability/log.hpp"

namespace quorvel::arrow_mssql {

// Holds its own copies of the target names, so it doesn't depend on the TableName it was built
// from.
struct WriterInitializationObserver {
  observability::Span span;
  std::chrono::steady_clock::time_point started;
  WriteBackend requested_backend = WriteBackend::Auto;
  std::optional<WriteBackend> resolved_backend;  // "unresolved" until the plan exists
  std::string target_schema;
  std::string target_table;
  std::uint64_t planned_column_count = 0;
  // Reported as false while unset, so an event can't tell "not yet known" from "not required".
  std::optional<bool> direct_target_validation_required;
};

WriterInitializationObserver writer_initialization_span(const TableName& target, WriteBackend requested,
                                                        std::uint64_t planned_column_count);
void emit_writer_initialization_started(const WriterInitializationObserver& obs);
// Call before the events that should show the value: they read the observer when emitted, and a
// later call replaces the earlier value.
void record_resolved_backend(WriterInitializationObserver& obs, WriteBackend backend);
void record_direct_target_validation_required(WriterInitializationObserver& obs, bool required);
void emit_target_metadata_validation_started(const WriterInitializationObserver& obs);
// Its elapsed time runs from the opening of initialization, not from the start of validation.
void emit_target_metadata_validation_completed(const WriterInitializationObserver& obs);
void emit_writer_initialization_completed(const WriterInitializationObserver& obs);
// target_metadata_validation.failed when `phase_name` is exactly "target_metadata_validation".
void emit_writer_initialization_failed(const WriterInitializationObserver& obs, std::string_view phase_name,
                                       const MssqlWriteError& error);

// Snapshot of the batch's size and of the totals accepted before it. It keeps no reference to the
// batch, and its events repeat these values unchanged.
struct BatchWriteObserver {
  observability::Span span;
  std::chrono::steady_clock::time_point started;
  WriteBackend backend = WriteBackend::BaselineTokenRow;
  // Derived from accepted_batches_before, so an attempt repeated after a failure that left that
  // total unchanged has the same ordinal.
  std::uint64_t attempted_batch_ordinal = 0;
  std::uint64_t batch_row_count = 0;
  std::uint64_t batch_column_count = 0;
  bool batch_is_empty = true;
  std::uint64_t accepted_rows_before = 0;
  std::uint64_t accepted_batches_before = 0;
};

BatchWriteObserver batch_write_span(WriteBackend backend, std::uint64_t accepted_rows_before,
                                    std::uint64_t accepted_batches_before, const arrow::RecordBatch& batch);
void emit_batch_write_started(const BatchWriteObserver& obs);
// The totals after the write come from the caller and aren't checked against the ones in the
// observer.
void emit_batch_write_completed(const BatchWriteObserver& obs, std::uint64_t accepted_rows_after,
                                std::uint64_t accepted_batches_after);
void emit_batch_write_failed(const BatchWriteObserver& obs, std::string_view phase_name, const MssqlWriteError& error);
// The phase name under which a batch failure is reported (a context's phase, else by variant).
std::string_view reported_phase_name(const MssqlWriteError& error) noexcept;

// Direct-encoding events: emitted only for DirectRawBulk, outside any span.
struct DirectRangeRef {
  std::uint64_t start_row = 0;
  std::uint64_t row_count = 0;
};
void emit_direct_raw_measured(WriteBackend backend, std::uint64_t batch_row_count, std::uint64_t batch_column_count,
                              std::uint64_t encoded_row_count, std::uint64_t encoded_byte_count,
                              std::chrono::steady_clock::duration duration);
void emit_direct_raw_ranges_planned(WriteBackend backend, std::uint64_t batch_row_count,
                                    std::uint64_t batch_column_count, std::uint64_t encoded_byte_count,
                                    std::uint64_t encoded_range_count, std::chrono::steady_clock::duration duration);
void emit_direct_raw_packet_write_completed(WriteBackend backend, std::uint64_t range_start_row,
                                            std::uint64_t range_row_count, std::uint64_t encoded_bytes,
                                            std::chrono::steady_clock::duration duration);
// Pass no range when the failure isn't tied to one; the event then leaves out both row-range
// fields.
void emit_direct_raw_failed(WriteBackend backend, std::string_view phase_name, const arrow::RecordBatch& batch,
                            std::optional<DirectRangeRef> range, const MssqlWriteError& error);

// The same totals serve the started, completed and failed events, so they must be final when the
// span is opened.
struct FinishObserver {
  observability::Span span;
  std::chrono::steady_clock::time_point started;
  WriteBackend backend = WriteBackend::BaselineTokenRow;
  std::uint64_t rows_written = 0;
  std::uint64_t batches_written = 0;
};

FinishObserver finish_span(WriteBackend backend, std::uint64_t rows_written, std::uint64_t batches_written);
void emit_finish_started(const FinishObserver& obs);
void emit_finish_completed(const FinishObserver& obs);
void emit_finish_failed(const FinishObserver& obs, const MssqlWriteError& error);

}  // namespace quorvel::arrow_mssql
