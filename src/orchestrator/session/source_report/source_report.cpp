#include "orchestrator/session/source_report/source_report.hpp"

#include <map>
#include <set>
#include <utility>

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

}  // namespace quorvel::orchestrator::source_report
