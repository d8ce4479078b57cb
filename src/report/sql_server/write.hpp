#pragma once
// The per-output write report, the failure context a failed write carries, and their JSON forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/diagnostic.hpp"
#include "report/phase_timing.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::report {

struct MssqlTargetTable {
  std::optional<std::string> schema;
  std::string table;
  friend bool operator==(const MssqlTargetTable&, const MssqlTargetTable&) = default;
};

// How a report shows an output's connection: only its optional display label, never the string.
struct MssqlConnectionSummary {
  std::optional<std::string> display_label;
  friend bool operator==(const MssqlConnectionSummary&, const MssqlConnectionSummary&) = default;
};
// `MssqlConnectionSummary { display_label: Some("...") }` (label escaped, then quoted); `alternate`
// gives the multi-line layout.
std::string debug_string(const MssqlConnectionSummary& summary, bool alternate = false);

struct MssqlOutputFieldReport {
  std::uint64_t index = 0;
  std::string name;
  std::string arrow_type;  // the Arrow type's text form, as the caller renders it
  bool nullable = true;
  friend bool operator==(const MssqlOutputFieldReport&, const MssqlOutputFieldReport&) = default;
};

struct MssqlBatchShapingReport {
  PhaseStatus status = PhaseStatus::not_started(ValidationReason::NotExecuted);
  std::uint64_t input_batches = 0;
  std::uint64_t input_rows = 0;
  std::uint64_t output_batches = 0;
  std::uint64_t output_rows = 0;
  friend bool operator==(const MssqlBatchShapingReport&, const MssqlBatchShapingReport&) = default;
};

struct MssqlWriteStats {
  std::string output_name;
  std::uint64_t rows_written = 0;
  std::uint64_t batches_written = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const MssqlWriteStats&, const MssqlWriteStats&) = default;
};

struct MssqlWriteReport {
  std::string output_name;
  MssqlTargetTable target_table;
  LoadMode load_mode = LoadMode::AppendExisting;
  ConnectionSource connection_source = ConnectionSource::ContextDefault;
  MssqlConnectionSummary connection;
  std::vector<MssqlOutputFieldReport> output_schema;
  RowCountQuality output_row_count = RowCountQuality::unavailable();
  RowCountQuality target_row_count_before_write = RowCountQuality::unavailable();
  RowCountQuality target_row_count = RowCountQuality::unavailable();
  ValidationStatus validation_status = ValidationStatus::skipped(ValidationReason::NotExecuted);
  MssqlBatchShapingReport batch_shaping;
  std::vector<PhaseTimingReport> phase_timings;
  MssqlWriteStats stats;
  bool partial_write_possible = false;
  CleanupStatus cleanup = CleanupStatus::NotApplicable;

  // `timings` followed by the report's own.
  MssqlWriteReport& prepend_phase_timings(std::vector<PhaseTimingReport> timings) &;
  MssqlWriteReport&& prepend_phase_timings(std::vector<PhaseTimingReport> timings) &&;
  // The report's own followed by `timings`.
  MssqlWriteReport& append_phase_timings(std::vector<PhaseTimingReport> timings) &;
  MssqlWriteReport&& append_phase_timings(std::vector<PhaseTimingReport> timings) &&;
  MssqlWriteReport& with_row_counts(RowCountQuality before, RowCountQuality after, ValidationStatus status,
                                    PhaseTimingReport timing) &;
  MssqlWriteReport&& with_row_counts(RowCountQuality before, RowCountQuality after, ValidationStatus status,
                                     PhaseTimingReport timing) &&;
  MssqlWriteReport& with_validation(RowCountQuality after, ValidationStatus status, PhaseTimingReport timing) &;
  MssqlWriteReport&& with_validation(RowCountQuality after, ValidationStatus status, PhaseTimingReport timing) &&;

  friend bool operator==(const MssqlWriteReport&, const MssqlWriteReport&) = default;
};

// The identity half of a report, taken from the sink's output plan. The output fields carry the
// Arrow type already rendered to text by the planner.
struct WriteReportIdentity {
  std::string output_name;
  MssqlTargetTable target_table;
  std::optional<std::string> display_label;
  ConnectionSource connection_source = ConnectionSource::ContextDefault;
  LoadMode load_mode = LoadMode::AppendExisting;
  std::vector<MssqlOutputFieldReport> output_fields;
};

// The values half, chosen by the writer for the point at which the write ended.
struct MssqlWriteProgress {
  RowCountQuality output_row_count = RowCountQuality::unavailable();
  RowCountQuality target_row_count_before_write = RowCountQuality::unavailable();
  RowCountQuality target_row_count = RowCountQuality::unavailable();
  std::vector<PhaseTimingReport> phase_timings;
  MssqlBatchShapingReport batch_shaping;
  std::uint64_t rows_written = 0;
  std::uint64_t batches_written = 0;
  std::uint64_t elapsed_ms = 0;
  ValidationStatus validation_status = ValidationStatus::skipped(ValidationReason::NotExecuted);
  bool partial_write_possible = false;
  CleanupStatus cleanup = CleanupStatus::NotApplicable;
};

MssqlWriteReport new_write_report(WriteReportIdentity identity, MssqlWriteProgress progress);

// What a failed write carries: the failed phase, the report as far as it got, the writer's
// diagnostics and the cleanup failure.
struct MssqlWriteFailureContext {
  MssqlWritePhase phase = MssqlWritePhase::Connect;
  MssqlWriteReport report;
  std::vector<MssqlWriteDiagnostic> diagnostics;
  std::optional<std::string> cleanup_error;  // escaped, credential values removed

  MssqlWriteFailureContext& with_cleanup_error(std::string_view text) &;
  MssqlWriteFailureContext&& with_cleanup_error(std::string_view text) &&;
  MssqlWriteFailureContext& append_phase_timings(std::vector<PhaseTimingReport> timings) &;
  MssqlWriteFailureContext&& append_phase_timings(std::vector<PhaseTimingReport> timings) &&;

  friend bool operator==(const MssqlWriteFailureContext&, const MssqlWriteFailureContext&) = default;
};
// `MssqlWriteFailureContext { phase: ..., report: ..., diagnostics: [...], cleanup_error: ... }`.
std::string debug_string(const MssqlWriteFailureContext& context);

nlohmann::json write_report_to_json(const MssqlWriteReport& report);
nlohmann::json write_failure_context_to_json(const MssqlWriteFailureContext& context);

}  // namespace quorvel::report
