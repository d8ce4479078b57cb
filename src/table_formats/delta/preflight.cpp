/*
 * Checks a Delta table's protocol and answers with a report or a refusal. The functions wrap one
 * another: run_protocol_preflight emits telemetry around preflight_delta_protocol, which takes the
 * protocol and version from the source's snapshot and passes them to preflight_protocol, where the
 * checks are. Only the reader side can cause a refusal; the writer version and features are
 * reported unchecked.
 */
#include "table_formats/delta/preflight.hpp"

#include <algorithm>
#include <format>

#include "observability/telemetry/events.hpp"
#include "support/redaction.hpp"

namespace quorvel::delta {

std::expected<DeltaProtocolReport, CoreError> preflight_protocol(const kernel::Protocol& protocol,
                                                                 std::string_view source_name,
                                                                 std::string_view table_uri,
                                                                 std::uint64_t snapshot_version) {
  // The log layer keeps every feature under the name the log records, which is the protocol name.
  DeltaProtocolReport report{std::string(source_name),
                             support::redact_uri(table_uri),
                             protocol.reader_features.value_or(std::vector<std::string>{}),
                             protocol.writer_features.value_or(std::vector<std::string>{}),
                             snapshot_version,
                             protocol.min_reader_version,
                             protocol.min_writer_version};
  // The identity comes from the report, so the error carries the redacted URI and not the one
  // passed in.
  auto refuse = [&](std::string reason) {
    return std::unexpected(CoreError(CoreError::DeltaProtocolCompatibility{
        report.source_name, report.table_uri, report.snapshot_version, std::move(reason)}));
  };
  // The version is tested before the features, so a table that fails both is refused for its
  // version.
  if (report.min_reader_version < 1 || report.min_reader_version > 3) {
    return refuse(std::format("unsupported Delta minReaderVersion {}", report.min_reader_version));
  }
  for (const auto& name : report.reader_features) {
    if (std::ranges::find(kPreflightReaderFeatures, std::string_view(name)) == std::end(kPreflightReaderFeatures)) {
      // The name comes from the table's log, so it is escaped before it enters a message.
      return refuse(std::format("unsupported Delta reader feature `{}`", support::escape_text(name)));
    }
  }
  return report;
}

std::expected<DeltaProtocolReport, CoreError> preflight_delta_protocol(const LoadedDeltaSource& source) {
  return preflight_protocol(source.snapshot->protocol(), source.source_name, source.table_uri,
                            source.snapshot->version());
}

std::expected<DeltaProtocolReport, CoreError> run_protocol_preflight(const LoadedDeltaSource& source) {
  namespace ev = observability::telemetry_event;
  // Read up front because a failed check returns no report to take the version from.
  const auto version = source.snapshot->version();
  observability::emit_source_stage_started(ev::kProtocolPreflightStarted, source.source_name, version);
  auto report = preflight_delta_protocol(source);
  if (!report) {
    observability::emit_source_stage_failed(ev::kProtocolPreflightFailed, source.source_name, version, report.error());
    return report;
  }
  observability::emit_source_stage_completed(ev::kProtocolPreflightCompleted, report->source_name,
                                             report->snapshot_version);
  return report;
}

}  // namespace quorvel::delta
