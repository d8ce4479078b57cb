/*
 * Reports writer initialization and the target check inside it, all under one span.
 * writer_initialization_span stores the target and the requested backend; the record functions
 * then add the resolved backend and the validation flag, which later events read through
 * common_fields. A record call must therefore come before the events meant to show it. The started
 * event builds its own shorter list, and a failure is sent through one of two callsites depending
 * on the phase.
 */
#include <vector>

#include "arrow_mssql/observability/writer.hpp"

namespace quorvel::arrow_mssql {

using observability::Callsite;
using observability::Field;
using observability::Level;

namespace {

// If initialization fails before record_resolved_backend has run, the event still has the field,
// with "unresolved" in it.
std::string_view resolved_text(const WriterInitializationObserver& obs) {
  return obs.resolved_backend ? backend_name(*obs.resolved_backend) : std::string_view("unresolved");
}

// Fields shared by the events after the started one, ending with the result.
std::vector<Field> common_fields(const WriterInitializationObserver& obs, std::string_view phase, std::string_view event,
                                 std::string_view result) {
  return {{"phase", phase},
          {"telemetry_event", event},
          {"requested_backend", backend_name(obs.requested_backend)},
          {"resolved_backend", resolved_text(obs)},
          {"target_schema", obs.target_schema},
          {"target_table", obs.target_table},
          {"planned_column_count", obs.planned_column_count},
          {"direct_target_validation_required", obs.direct_target_validation_required.value_or(false)},
          {"initialization_result", result}};
}

// Measures from the opening of the initialization span even for the target-validation events, so
// their elapsed_us includes the work done before validation.
std::uint64_t since_open(const WriterInitializationObserver& obs) {
  return elapsed_us(std::chrono::steady_clock::now() - obs.started);
}

}  // namespace

WriterInitializationObserver writer_initialization_span(const TableName& target, WriteBackend requested,
                                                        std::uint64_t planned_column_count) {
  WriterInitializationObserver obs;
  obs.requested_backend = requested;
  // An absent schema is replaced by a fallback text, so the target_schema field is present in the
  // span and in every event.
  obs.target_schema = target.schema.value_or("");
  obs.target_table = target.table;
  obs.planned_column_count = planned_column_count;
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.writer_initialization"};
  if (site.enabled()) {
    const Field f[] = {{"phase", "writer_initialization"}, {"requested_backend", backend_name(requested)},
                       {"target_schema", obs.target_schema}, {"target_table", obs.target_table},
                       {"planned_column_count", planned_column_count}};
    obs.span = observability::Span::open(site, f);
  }
  // Set last and whether or not the span is enabled, as the outcome events check their own
  // callsites and need a start time.
  obs.started = std::chrono::steady_clock::now();
  return obs;
}

// Leaves out the resolved backend and the validation flag, since both are recorded after the span
// is opened.
void emit_writer_initialization_started(const WriterInitializationObserver& obs) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.writer_initialization.started"};
  if (!site.enabled()) return;
  const Field f[] = {{"phase", "writer_initialization"},
                     {"telemetry_event", "arrow_varnix.writer_initialization.started"},
                     {"requested_backend", backend_name(obs.requested_backend)},
                     {"target_schema", obs.target_schema},
                     {"target_table", obs.target_table},
                     {"planned_column_count", obs.planned_column_count},
                     {"initialization_result", "started"}};
  site.emit(f, obs.span);
}

void record_resolved_backend(WriterInitializationObserver& obs, WriteBackend backend) { obs.resolved_backend = backend; }
// An explicit false looks the same in events as never calling this, because common_fields
// substitutes false for an unset flag.
void record_direct_target_validation_required(WriterInitializationObserver& obs, bool required) {
  obs.direct_target_validation_required = required;
}

void emit_target_metadata_validation_started(const WriterInitializationObserver& obs) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.target_metadata_validation.started"};
  if (!site.enabled()) return;
  // The result is "validating" here, not "started" as in the writer-initialization event.
  const auto f = common_fields(obs, "target_metadata_validation", "arrow_varnix.target_metadata_validation.started",
                               "validating");
  site.emit(f, obs.span);
}

void emit_target_metadata_validation_completed(const WriterInitializationObserver& obs) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.target_metadata_validation.completed"};
  if (!site.enabled()) return;
  auto f = common_fields(obs, "target_metadata_validation", "arrow_varnix.target_metadata_validation.completed", "success");
  f.push_back({"elapsed_us", since_open(obs)});
  site.emit(f, obs.span);
}

void emit_writer_initialization_completed(const WriterInitializationObserver& obs) {
  static constinit Callsite site{kTelemetryTarget, Level::Info, "arrow_varnix.writer_initialization.completed"};
  if (!site.enabled()) return;
  auto f = common_fields(obs, "writer_initialization", "arrow_varnix.writer_initialization.completed", "success");
  f.push_back({"elapsed_us", since_open(obs)});
  site.emit(f, obs.span);
}

// Only the exact text "target_metadata_validation" picks the target callsite. Another phase, say
// "schema_planning", goes out as the writer-initialization failure with that text in its phase
// field.
void emit_writer_initialization_failed(const WriterInitializationObserver& obs, std::string_view phase_name,
                                       const MssqlWriteError& error) {
  static constinit Callsite init_site{kTelemetryTarget, Level::Error, "arrow_varnix.writer_initialization.failed"};
  static constinit Callsite target_site{kTelemetryTarget, Level::Error,
                                        "arrow_varnix.target_metadata_validation.failed"};
  const bool target = phase_name == "target_metadata_validation";
  const Callsite& site = target ? target_site : init_site;
  if (!site.enabled()) return;
  const std::string codes = error.diagnostic_codes();
  // Taking the event name from the chosen callsite keeps the two in step.
  auto f = common_fields(obs, phase_name, site.name(), "failure");
  f.push_back({"error_summary", error.kind_text()});
  f.push_back({"diagnostic_codes", codes});
  f.push_back({"elapsed_us", since_open(obs)});
  site.emit(f, obs.span);
}

}  // namespace quorvel::arrow_mssql
