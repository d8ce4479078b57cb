#pragma once
// The session's validation settings: read by dry runs (scan summaries) and by every sink (row counts).
#include <cstdint>
#include <string_view>

#include "sql_server/execution/lifecycle/validation.hpp"

namespace quorvel::orchestrator {

enum class DryRunScanSummaryMode : std::uint8_t { MetadataOnly = 0, ExhaustScanMetadata = 1 };
// "metadata_only", "exhaust_scan_metadata"
std::string_view to_string(DryRunScanSummaryMode mode) noexcept;

using sql_server::TargetValidationMode;

struct ValidationOptions {
  bool require_successful_planning = true;
  DryRunScanSummaryMode dry_run_scan_summary_mode = DryRunScanSummaryMode::MetadataOnly;
  TargetValidationMode target_validation_mode = TargetValidationMode::ValidateIfPossible;
  friend bool operator==(const ValidationOptions&, const ValidationOptions&) = default;
};

}  // namespace quorvel::orchestrator
