#pragma once
// One SourceScanReport per registered Delta source at the end of a write_all run: which outputs
// read it, whether that is known for sure and, for an executed run, the statistics its scans
// collected. A source is never "not_used" while any output's lineage is incomplete.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/source_names.hpp"
#include "orchestrator/session/table.hpp"
#include "orchestrator/session/registry/derived/lineage.hpp"
#include "report/core_error.hpp"
#include "report/source_scan.hpp"

namespace quorvel::orchestrator {
class QuorvelSession;
}

namespace quorvel::orchestrator::source_report {

// A registered source as the session's registry holds it.
struct SourceRecordView {
  std::string_view name;
  std::string_view table_uri;
  std::uint64_t snapshot_version = 0;
  const report::DeltaProtocolReport* protocol = nullptr;
  const std::vector<report::PhaseTimingReport>* registration_timings = nullptr;
  std::uint64_t table_id = 0;
};

struct PlannedOutputView {
  std::string_view output_name;
  LazyTable table;
};

// The session's answer to "which sources does this table read" (nothing: not known for sure).
using UsedSourcesQuery = std::function<std::expected<derived::UsedSources, report::CoreError>(const LazyTable&)>;

struct SourceUsageInputs {
  std::span<const SourceRecordView> sources;  // registration order
  report::SourceScanScheduling scheduling;
  std::span<const PlannedOutputView> outputs;  // request order
  UsedSourcesQuery used_sources;
};

// Usage entries without statistics (the dry-run form).
std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_usage(
    const SourceUsageInputs& inputs);

std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports_dry_run(
    const SourceUsageInputs& inputs);

// `stats`: the run's collected statistics in collection order (a later record for the same source
// name, compared byte for byte, replaces an earlier one).
std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports(
    const SourceUsageInputs& inputs, std::span<const report::ProviderReadStats> stats);

// The same over a session: its registered sources, its scan settings and its lineage answers.
report::SourceScanScheduling session_scan_scheduling(const QuorvelSession& session);
std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports_dry_run(
    const QuorvelSession& session, std::span<const PlannedOutputView> outputs);
std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports(
    const QuorvelSession& session, std::span<const PlannedOutputView> outputs,
    std::span<const report::ProviderReadStats> stats);

}  // namespace quorvel::orchestrator::source_report
