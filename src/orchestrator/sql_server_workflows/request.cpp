/*
 * Packs a request's target fields for connection resolution and converts the scan summary and
 * cache modes to their fixed texts, with parsing back for the cache mode alone.
 */
#include "orchestrator/sql_server_workflows/request.hpp"

#include "orchestrator/sql_server_workflows/validation_options.hpp"
#include "orchestrator/sql_server_workflows/write_all/request.hpp"

namespace quorvel::orchestrator {

report::OutputTarget OutputRequest::output_target() const {
  return report::OutputTarget{target_table, target_schema, connection, load_mode};
}

std::string_view to_string(DryRunScanSummaryMode mode) noexcept {
  return mode == DryRunScanSummaryMode::MetadataOnly ? "metadata_only" : "exhaust_scan_metadata";
}

std::string_view to_string(CacheMode mode) noexcept { return mode == CacheMode::Auto ? "auto" : "disabled"; }

// The match is exact and case-sensitive: "Auto" or an empty text gives nothing, and the caller
// decides what that means.
std::optional<CacheMode> parse_cache_mode(std::string_view text) noexcept {
  if (text == "auto") return CacheMode::Auto;
  if (text == "disabled") return CacheMode::Disabled;
  return std::nullopt;
}

}  // namespace quorvel::orchestrator
