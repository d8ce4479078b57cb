/*
 * Builds the telemetry events and spans of a run, from the workflow and its outputs to source
 * loading and validation. A static Callsite is tested first, so redaction and field building are
 * skipped when it is off; then a local field array goes to the site with the caller's scope. Span
 * functions return the span to pass on as scope or parent, or the parent itself when the site is
 * off. Each event repeats its name in a second field: workflow and output events under the
 * constant's name, the others under "message".
 */
#include "observability/telemetry/events.hpp"

#include <string>

#include "support/redaction.hpp"

namespace quorvel::observability {
namespace {

constexpr Level kInfo = Level::Info;
constexpr std::string_view kErrorCategory = "quorvel_error";

// constinit makes these sites ready before dynamic initialisation, so a static constructor
// elsewhere can emit. The default source_location is taken at each definition here, so an event's
// file and line point to this list and not to the function that emits it.
constinit Callsite g_workflow_span{kTelemetryTarget, kInfo, "quorvel.workflow"};
constinit Callsite g_output_span{kTelemetryTarget, kInfo, "quorvel.output"};
constinit Callsite g_workflow_started{kTelemetryTarget, kInfo, "workflow.started"};
constinit Callsite g_workflow_completed{kTelemetryTarget, kInfo, "workflow.completed"};
constinit Callsite g_workflow_failed{kTelemetryTarget, kInfo, "workflow.failed"};
constinit Callsite g_output_started{kTelemetryTarget, kInfo, "output.started"};
constinit Callsite g_output_completed{kTelemetryTarget, kInfo, "output.completed"};
constinit Callsite g_output_failed{kTelemetryTarget, kInfo, "output.failed"};
constinit Callsite g_output_skipped{kTelemetryTarget, kInfo, "output.skipped"};
constinit Callsite g_batch_started{kTelemetryTarget, kInfo, "datafusion_batch_stream.started"};
constinit Callsite g_batch_finished{kTelemetryTarget, kInfo, "datafusion_batch_stream.finished"};
constinit Callsite g_loading_started{kTelemetryTarget, kInfo, "source_loading.started"};
constinit Callsite g_loading_completed{kTelemetryTarget, kInfo, "source_loading.completed"};
constinit Callsite g_loading_failed{kTelemetryTarget, kInfo, "source_loading.failed"};
constinit Callsite g_stage_started{kTelemetryTarget, kInfo, "source_stage.started"};
constinit Callsite g_stage_completed{kTelemetryTarget, kInfo, "source_stage.completed"};
constinit Callsite g_stage_failed{kTelemetryTarget, kInfo, "source_stage.failed"};
// Shared by the start and the result of a validation, so one cached interest covers both.
constinit Callsite g_validation{kTelemetryTarget, kInfo, "validation"};

// The view points into `t`, so it must not outlive the table. A table without a schema still
// yields a text, which keeps target_schema present in each event that names a table.
std::string_view schema_text(const MssqlTargetTable& t) { return t.schema ? std::string_view(*t.schema) : ""; }

void workflow_event(const Callsite& site, std::string_view name, RunMode mode, std::uint64_t count,
                    const Span& scope) {
  if (!site.enabled()) return;
  // The last field's name depends on the event: for the started event it is
  // "WORKFLOW_STARTED_EVENT", and any other name is labelled as completed, so this helper fits the
  // start and success events only. Without a "message" field, event_message() falls back to
  // telemetry_event.
  const Field f[] = {{"telemetry_event", name},
                     {"run_mode", report::to_string(mode)},
                     {"output_count", count},
                     {std::string_view(name == WORKFLOW_STARTED_EVENT ? "WORKFLOW_STARTED_EVENT"
                                                                       : "WORKFLOW_COMPLETED_EVENT"),
                      name}};
  site.emit(f, scope);
}

// Compares by content and treats whatever matches none of the first three as skipped, so a new
// output event needs its own branch here.
std::string_view output_constant_name(std::string_view event) {
  if (event == OUTPUT_STARTED_EVENT) return "OUTPUT_STARTED_EVENT";
  if (event == OUTPUT_COMPLETED_EVENT) return "OUTPUT_COMPLETED_EVENT";
  if (event == OUTPUT_FAILED_EVENT) return "OUTPUT_FAILED_EVENT";
  return "OUTPUT_SKIPPED_EVENT";
}

// Shared by the start and completion events, whose fields differ only in the event name. `site`
// and `event` must be passed as a matching pair, since nothing here checks that they agree.
void output_event(const Callsite& site, std::string_view event, std::string_view output_name,
                  const MssqlTargetTable& target, LoadMode mode, const Span& scope) {
  if (!site.enabled()) return;
  const Field f[] = {{"telemetry_event", event},         {"output_name", output_name},
                     {"target_schema", schema_text(target)}, {"target_table", target.table},
                     {"load_mode", report::to_string(mode)}, {output_constant_name(event), event}};
  site.emit(f, scope);
}

std::string_view s3_text(std::optional<std::string_view> mode) { return mode.value_or(""); }

}  // namespace

Span emit_workflow_span(RunMode run_mode, std::uint64_t output_count, const Span& parent) {
  // Repeats the test Span::open() makes, so that a disabled site costs no field array. The result
  // is then `parent` itself, and events emitted in it belong to the enclosing span.
  if (!g_workflow_span.enabled()) return parent;
  const Field f[] = {{"run_mode", report::to_string(run_mode)}, {"output_count", output_count}};
  return Span::open(g_workflow_span, f, parent);
}

void emit_workflow_started(RunMode run_mode, std::uint64_t output_count, const Span& scope) {
  workflow_event(g_workflow_started, WORKFLOW_STARTED_EVENT, run_mode, output_count, scope);
}

void emit_workflow_finished(RunMode run_mode, std::uint64_t output_count, const CoreError* error, const Span& scope) {
  // Null means success and takes the completed site. Otherwise g_workflow_failed is tested on its
  // own, since each site caches its own interest.
  if (error == nullptr) {
    workflow_event(g_workflow_completed, WORKFLOW_COMPLETED_EVENT, run_mode, output_count, scope);
    return;
  }
  if (!g_workflow_failed.enabled()) return;
  // Kept in a named local because FieldValue stores a view: the string must live until emit()
  // returns, and passing the temporary directly would pick a deleted overload.
  const std::string summary = support::redacted_display(*error);
  const Field f[] = {{"telemetry_event", WORKFLOW_FAILED_EVENT},
                     {"run_mode", report::to_string(run_mode)},
                     {"output_count", output_count},
                     {"error_category", kErrorCategory},
                     {"error_summary", summary},
                     {"WORKFLOW_FAILED_EVENT", WORKFLOW_FAILED_EVENT}};
  g_workflow_failed.emit(f, scope);
}

Span emit_output_span(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                      const Span& parent) {
  if (!g_output_span.enabled()) return parent;
  const Field f[] = {{"output_name", output_name},
                     {"target_schema", schema_text(target)},
                     {"target_table", target.table},
                     {"load_mode", report::to_string(load_mode)}};
  return Span::open(g_output_span, f, parent);
}

void emit_output_started(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                         const Span& scope) {
  output_event(g_output_started, OUTPUT_STARTED_EVENT, output_name, target, load_mode, scope);
}

void emit_output_completed(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                           const Span& scope) {
  output_event(g_output_completed, OUTPUT_COMPLETED_EVENT, output_name, target, load_mode, scope);
}

void emit_output_failed(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                        std::string_view error_text, const Span& scope) {
  if (!g_output_failed.enabled()) return;
  // Works from a text, not a CoreError, hence redact_message() and not redacted_display(). It runs
  // after the enabled test, so a disabled site pays nothing for it.
  const std::string summary = support::redact_message(error_text);
  const Field f[] = {{"telemetry_event", OUTPUT_FAILED_EVENT},
                     {"output_name", output_name},
                     {"target_schema", schema_text(target)},
                     {"target_table", target.table},
                     {"load_mode", report::to_string(load_mode)},
                     {"error_category", kErrorCategory},
                     {"error_summary", summary},
                     {"OUTPUT_FAILED_EVENT", OUTPUT_FAILED_EVENT}};
  g_output_failed.emit(f, scope);
}

void emit_output_skipped(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                         std::string_view reason, const Span& scope) {
  if (!g_output_skipped.enabled()) return;
  // Has no error_category or error_summary: a skip goes out as an outcome with a reason, not as a
  // failure.
  const Field f[] = {{"telemetry_event", OUTPUT_SKIPPED_EVENT},
                     {"output_name", output_name},
                     {"target_schema", schema_text(target)},
                     {"target_table", target.table},
                     {"load_mode", report::to_string(load_mode)},
                     {"skipped_reason", reason},
                     {"OUTPUT_SKIPPED_EVENT", OUTPUT_SKIPPED_EVENT}};
  g_output_skipped.emit(f, scope);
}

void emit_batch_stream_started(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                               const Span& scope) {
  if (!g_batch_started.enabled()) return;
  // The name goes out twice: event_message() prefers "message", while a consumer that reads fields
  // can use telemetry_event.
  const Field f[] = {{"telemetry_event", telemetry_event::kBatchStreamStarted},
                     {"output_name", output_name},
                     {"target_schema", schema_text(target)},
                     {"target_table", target.table},
                     {"load_mode", report::to_string(load_mode)},
                     {"message", telemetry_event::kBatchStreamStarted}};
  g_batch_started.emit(f, scope);
}

void emit_batch_stream_finished(std::string_view output_name, const MssqlTargetTable& target, LoadMode load_mode,
                                const MssqlBatchShapingReport& shaping, const Span& scope) {
  if (!g_batch_finished.enabled()) return;
  // Only Failed selects the failed name; any other status kind goes out as completed. A failed
  // stream thus has the failed name in telemetry_event and message, while Event::name stays
  // `datafusion_batch_stream.finished`.
  const std::string_view name = shaping.status.kind() == report::PhaseStatus::Kind::Failed
                                    ? telemetry_event::kBatchStreamFailed
                                    : telemetry_event::kBatchStreamCompleted;
  const auto reason = shaping.status.reason();
  // The counters are sent for a failed stream as well, with whatever the report holds, and the
  // reason field is present even without a reason.
  const Field f[] = {{"telemetry_event", name},
                     {"output_name", output_name},
                     {"target_schema", schema_text(target)},
                     {"target_table", target.table},
                     {"load_mode", report::to_string(load_mode)},
                     {"datafusion_batch_stream_status", shaping.status.kind_string()},
                     {"datafusion_batch_stream_reason", reason ? report::to_string(*reason) : std::string_view()},
                     {"input_batches", shaping.input_batches},
                     {"input_rows", shaping.input_rows},
                     {"output_batches", shaping.output_batches},
                     {"output_rows", shaping.output_rows},
                     {"message", name}};
  g_batch_finished.emit(f, scope);
}

void emit_source_loading_started(std::string_view source_name, std::optional<std::string_view> s3_auth_mode,
                                 const Span& scope) {
  if (!g_loading_started.enabled()) return;
  // Carries no snapshot_version, as this function is not given one; of the loading events, only
  // the completed one has it.
  const Field f[] = {{"telemetry_event", telemetry_event::kSourceLoadingStarted},
                     {"source_name", source_name},
                     {"derived_s3_auth_mode", s3_text(s3_auth_mode)},
                     {"message", telemetry_event::kSourceLoadingStarted}};
  g_loading_started.emit(f, scope);
}

void emit_source_loading_completed(std::string_view source_name, std::uint64_t snapshot_version,
                                   std::optional<std::string_view> s3_auth_mode, const Span& scope) {
  if (!g_loading_completed.enabled()) return;
  const Field f[] = {{"telemetry_event", telemetry_event::kSourceLoadingCompleted},
                     {"source_name", source_name},
                     {"snapshot_version", snapshot_version},
                     {"derived_s3_auth_mode", s3_text(s3_auth_mode)},
                     {"message", telemetry_event::kSourceLoadingCompleted}};
  g_loading_completed.emit(f, scope);
}

void emit_source_loading_failed(std::string_view source_name, const CoreError& error,
                                std::optional<std::string_view> s3_auth_mode, const Span& scope) {
  if (!g_loading_failed.enabled()) return;
  const std::string summary = support::redacted_display(error);
  const Field f[] = {{"telemetry_event", telemetry_event::kSourceLoadingFailed},
                     {"source_name", source_name},
                     {"derived_s3_auth_mode", s3_text(s3_auth_mode)},
                     {"error_category", kErrorCategory},
                     {"error_summary", summary},
                     {"message", telemetry_event::kSourceLoadingFailed}};
  g_loading_failed.emit(f, scope);
}

void emit_source_stage_started(std::string_view event_name, std::string_view source_name,
                               std::uint64_t snapshot_version, const Span& scope) {
  if (!g_stage_started.enabled()) return;
  // The event name comes from the caller, so one site can serve several stages. Event::name stays
  // `source_stage.started` for all of them; tell stages apart by telemetry_event or message.
  const Field f[] = {{"telemetry_event", event_name},
                     {"source_name", source_name},
                     {"snapshot_version", snapshot_version},
                     {"message", event_name}};
  g_stage_started.emit(f, scope);
}

void emit_source_stage_completed(std::string_view event_name, std::string_view source_name,
                                 std::uint64_t snapshot_version, const Span& scope) {
  // A separate site from the start, but with the same target and level, so the filter lets through
  // both or neither.
  if (!g_stage_completed.enabled()) return;
  const Field f[] = {{"telemetry_event", event_name},
                     {"source_name", source_name},
                     {"snapshot_version", snapshot_version},
                     {"message", event_name}};
  g_stage_completed.emit(f, scope);
}

void emit_source_stage_failed(std::string_view event_name, std::string_view source_name,
                              std::uint64_t snapshot_version, const CoreError& error, const Span& scope) {
  if (!g_stage_failed.enabled()) return;
  // Made only once the site is known to be on, and declared before the array that views it.
  const std::string summary = support::redacted_display(error);
  const Field f[] = {{"telemetry_event", event_name},      {"source_name", source_name},
                     {"snapshot_version", snapshot_version}, {"error_category", kErrorCategory},
                     {"error_summary", summary},           {"message", event_name}};
  g_stage_failed.emit(f, scope);
}

// Emits under the name it is given and does not derive it from `status`; validation_event_name()
// gives the matching one. Passing a different name would make telemetry_event disagree with
// validation_status.
void emit_validation_event(std::string_view event_name, const MssqlTargetTable& target, LoadMode load_mode,
                           const ValidationStatus& status, const Span& scope) {
  if (!g_validation.enabled()) return;
  const auto reason = status.reason();
  const Field f[] = {{"telemetry_event", event_name},
                     {"target_schema", schema_text(target)},
                     {"target_table", target.table},
                     {"load_mode", report::to_string(load_mode)},
                     {"validation_status", status.kind_string()},
                     {"validation_reason", reason ? report::to_string(*reason) : std::string_view()},
                     {"message", event_name}};
  g_validation.emit(f, scope);
}

void emit_validation_started(const MssqlTargetTable& target, LoadMode load_mode, const Span& scope) {
  if (!g_validation.enabled()) return;
  // There is no status yet, so validation_status and validation_reason are sent as default views,
  // which keeps the same seven fields as the result event.
  const Field f[] = {{"telemetry_event", telemetry_event::kValidationStarted},
                     {"target_schema", schema_text(target)},
                     {"target_table", target.table},
                     {"load_mode", report::to_string(load_mode)},
                     {"validation_status", std::string_view()},
                     {"validation_reason", std::string_view()},
                     {"message", telemetry_event::kValidationStarted}};
  g_validation.emit(f, scope);
}

std::string_view validation_event_name(const ValidationStatus& status) noexcept {
  switch (status.kind()) {
    case ValidationStatus::Kind::Passed: return telemetry_event::kValidationCompleted;
    case ValidationStatus::Kind::Failed:
    // Both failure kinds share one event name.
    case ValidationStatus::Kind::RequiredButFailed: return telemetry_event::kValidationFailed;
    // Other kinds count as skipped, so a kind added later lands here silently unless it gets its
    // own case.
    default: return telemetry_event::kValidationSkipped;
  }
}

}  // namespace quorvel::observability
