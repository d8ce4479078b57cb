#pragma once
// The core's own telemetry: two spans and the workflow, output, batch-stream, source and validation
// events. All at INFO with target "quorvel". None fails; with no subscriber they cost one load.
//
// Every emitter takes the span the work runs in as its last argument (spans are passed explicitly, so
// they stay correct across coroutine resumptions). Failure events carry error_category
// "quorvel_error" and a redacted error_summary.
#include <cstdint>
#include <optional>
#include <string_view>

#include "observability/log.hpp"
#include "report/core_error.hpp"
#include "report/sql_server/write.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::observability {

inline constexpr std::string_view kTelemetryTarget = "quorvel";

inline constexpr std::string_view WORKFLOW_STARTED_EVENT = "workflow.started";
inline constexpr std::string_view WORKFLOW_COMPLETED_EVENT = "workflow.completed";
inline constexpr std::string_view WORKFLOW_FAILED_EVENT = "workflow.failed";
inline constexpr std::string_view OUTPUT_STARTED_EVENT = "output.started";
inline constexpr std::string_view OUTPUT_COMPLETED_EVENT = "output.completed";
inline constexpr std::string_view OUTPUT_FAILED_EVENT = "output.failed";
inline constexpr std::string_view OUTPUT_SKIPPED_EVENT = "output.skipped";

// Event names passed to the source-stage and validation emitters.
namespace telemetry_event {
inline constexpr std::string_view kBatchStreamStarted = "datafusion_batch_stream.started";
inline constexpr std::string_view kBatchStreamCompleted = "datafusion_batch_stream.completed";
inline constexpr std::string_view kBatchStreamFailed = "datafusion_batch_stream.failed";
inline constexpr std::string_view kSourceLoadingStarted = "source_loading.started";
inline constexpr std::string_view kSourceLoadingCompleted = "source_loading.completed";
inline constexpr std::string_view kSourceLoadingFailed = "source_loading.failed";
inline constexpr std::string_view kProtocolPreflightStarted = "protocol_preflight.started";
inline constexpr std::string_view kProtocolPreflightCompleted = "protocol_preflight.completed";
inline constexpr std::string_view kProtocolPreflightFailed = "protocol_preflight.failed";
inline constexpr std::string_view kRegistrationStarted = "datafusion_registration.started";
inline constexpr std::string_view kRegistrationCompleted = "datafusion_registration.completed";
inline constexpr std::string_view kRegistrationFailed = "datafusion_registration.failed";
inline constexpr std::string_view kValidationStarted = "validation.started";
inline constexpr std::string_view kValidationCompleted = "validation.completed";
inline constexpr std::string_view kValidationSkipped = "validation.skipped";
inline constexpr std::string_view kValidationFailed = "validation.failed";
}  // namespace telemetry_event

using report::CoreError;
using report::LoadMode;
using report::MssqlBatchShapingReport;
using report::MssqlTargetTable;
using report::RunMode;
using report::ValidationStatus;

// Span "quorvel.workflow" (run_mode, output_count).
Span emit_workflow_span(RunMode run_mode, std::uint64_t output_count, const Span& parent = Span{});
void emit_workflow_started(RunMode run_mode, std::uint64_t output_count, const Span& scope = Span{});
// "workflow.completed" when error is null, else "workflow.failed" with the error's redacted display.
void emit_workflow_finished(RunMode run_mode, std::uint64_t output_count, const CoreError* error,
                            const Span& scope = Span{});

// Span "quorvel.output" (output_name, target_schema, target_table, load_mode).
Span emit_output_span(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                      const Span& parent = Span{});
void emit_output_started(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                         const Span& scope = Span{});
void emit_output_completed(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                           const Span& scope = Span{});
// `error_text` is the failure's display text; it is redacted here.
void emit_output_failed(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                        std::string_view error_text, const Span& scope = Span{});
void emit_output_skipped(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                         std::string_view reason, const Span& scope = Span{});

void emit_batch_stream_started(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                               const Span& scope = Span{});
// "datafusion_batch_stream.failed" for a Failed status, ".completed" for every other one.
void emit_batch_stream_finished(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                                const MssqlBatchShapingReport& shaping, const Span& scope = Span{});

// `s3_auth_mode`: the S3AuthMode name, absent for a location that is not S3 (recorded as "").
void emit_source_loading_started(std::string_view source_name, std::optional<std::string_view> s3_auth_mode,
                                 const Span& scope = Span{});
void emit_source_loading_completed(std::string_view source_name, std::uint64_t snapshot_version,
                                   std::optional<std::string_view> s3_auth_mode, const Span& scope = Span{});
void emit_source_loading_failed(std::string_view source_name, const CoreError& error,
                                std::optional<std::string_view> s3_auth_mode, const Span& scope = Span{});

// Protocol preflight and engine registration pass their own event names.
void emit_source_stage_started(std::string_view event_name, std::string_view source_name,
                               std::uint64_t snapshot_version, const Span& scope = Span{});
void emit_source_stage_completed(std::string_view event_name, std::string_view source_name,
                                 std::uint64_t snapshot_version, const Span& scope = Span{});
void emit_source_stage_failed(std::string_view event_name, std::string_view source_name,
                              std::uint64_t snapshot_version, const CoreError& error, const Span& scope = Span{});

void emit_validation_event(std::string_view event_name, const MssqlTargetTable& target, LoadMode load_mode,
                           const ValidationStatus& status, const Span& scope = Span{});
// "validation.started": no status and no reason yet.
void emit_validation_started(const MssqlTargetTable& target, LoadMode load_mode, const Span& scope = Span{});
// The outcome event name for a validation status (passed -> completed, failed kinds -> failed,
// the rest -> skipped).
std::string_view validation_event_name(const ValidationStatus& status) noexcept;

}  // namespace quorvel::observability
