#include "orchestrator/session/source_report/source_report.hpp"

#include <map>
#include <set>
#include <utility>

#include "orchestrator/session/session.hpp"

namespace quorvel::orchestrator::source_report {
namespace {

using report::SourceUsageStatus;

void apply_stats(report::SourceScanReport& entry, report::ProviderReadStats stats) {
  using report::SourceFileCount;
  const auto exhausted = stats.scan_metadata_exhausted;
  entry.scan_metadata_exhausted = exhausted.value_or(false);
  if (!exhausted.has_value()) {
    entry.file_count = SourceFileCount::unavailable();
    entry.file_count_reason = report::ValidationReason::CapabilityUnavailable;
  } else {
    entry.file_count = *exhausted ? SourceFileCount::exact(stats.files_planned)
                                  : SourceFileCount::estimated(stats.files_planned);
    entry.file_count_reason.reset();
  }
  entry.provider_stats_reason.reset();
  entry.provider_read_stats = std::move(stats);
}

}  // namespace

std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_usage(
    const SourceUsageInputs& inputs) {
  std::vector<std::pair<std::string_view, std::set<std::uint64_t>>> usage;
  bool complete = true;
  for (const auto& output : inputs.outputs) {
    auto used = inputs.used_sources(output.table);
    if (!used) return std::unexpected(std::move(used.error()));
    if (used->has_value()) {
      usage.emplace_back(output.output_name, std::move(**used));
    } else {
      complete = false;
    }
  }

  std::vector<report::SourceScanReport> entries;
  entries.reserve(inputs.sources.size());
  static const std::vector<report::PhaseTimingReport> kNoTimings;
  for (const auto& source : inputs.sources) {
    auto entry = report::source_protocol_entry(
        source.name, source.table_uri, source.snapshot_version,
        source.protocol != nullptr ? *source.protocol : report::DeltaProtocolReport{},
        source.registration_timings != nullptr ? *source.registration_timings : kNoTimings, inputs.scheduling);
    for (const auto& [output_name, ids] : usage) {
      if (ids.contains(source.table_id)) entry.used_by_output_names.emplace_back(output_name);
    }
    entry.usage_status = !entry.used_by_output_names.empty() ? SourceUsageStatus::Used
                         : complete                          ? SourceUsageStatus::NotUsed
                                                             : SourceUsageStatus::Unknown;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports_dry_run(
    const SourceUsageInputs& inputs) {
  return collect_source_usage(inputs);
}

std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports(
    const SourceUsageInputs& inputs, std::span<const report::ProviderReadStats> stats) {
  std::map<std::string, report::ProviderReadStats, std::less<>> by_source;
  for (const auto& record : stats) by_source.insert_or_assign(record.source_name, record);

  auto entries = collect_source_usage(inputs);
  if (!entries) return entries;
  for (auto& entry : *entries) {
    if (auto node = by_source.extract(entry.source_name)) {
      apply_stats(entry, std::move(node.mapped()));
    } else {
      entry.provider_stats_reason = report::ValidationReason::CapabilityUnavailable;
    }
  }
  return entries;
}

report::SourceScanScheduling session_scan_scheduling(const QuorvelSession& session) {
  const auto& options = session.options();
  const auto& scan = options.provider_scan_options;
  return report::SourceScanScheduling{options.target_partitions,
                                      scan.reader_backend,
                                      scan.max_concurrent_file_reads_per_scan,
                                      scan.max_concurrent_file_reads_per_partition,
                                      scan.output_buffer_capacity_per_partition,
                                      scan.native_async_prefetch_file_count_per_partition};
}

namespace {

// The session's sources as the report steps read them; valid while the session is unchanged.
std::vector<SourceRecordView> source_views(const QuorvelSession& session) {
  std::vector<SourceRecordView> views;
  for (const auto& source : session.sources()) {
    views.push_back({source.table.name, source.table_uri, source.snapshot_version, &source.protocol_report,
                     &source.phase_timings, source.table.table_id});
  }
  return views;
}

SourceUsageInputs session_inputs(const QuorvelSession& session, std::span<const SourceRecordView> sources,
                                 std::span<const PlannedOutputView> outputs) {
  return {sources, session_scan_scheduling(session), outputs,
          [&session](const LazyTable& table) { return session.used_sources(table); }};
}

}  // namespace

std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports_dry_run(
    const QuorvelSession& session, std::span<const PlannedOutputView> outputs) {
  const auto sources = source_views(session);
  return collect_source_reports_dry_run(session_inputs(session, sources, outputs));
}

std::expected<std::vector<report::SourceScanReport>, report::CoreError> collect_source_reports(
    const QuorvelSession& session, std::span<const PlannedOutputView> outputs,
    std::span<const report::ProviderReadStats> stats) {
  const auto sources = source_views(session);
  return collect_source_reports(session_inputs(session, sources, outputs), stats);
}

}  // namespace quorvel::orchestrator::source_report
