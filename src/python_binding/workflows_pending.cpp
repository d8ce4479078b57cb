// Linked only while the output workflows are not part of the tree: every output call then fails with
// a configuration error instead of leaving the extension unloadable.
#include "orchestrator/sql_server_workflows/entry_points.hpp"

namespace quorvel::orchestrator {
namespace {
// Shared by the four entry points below, so they all report the same configuration error.
CoreError not_built() { return CoreError(CoreError::Config{"SQL Server output workflows are not part of this build"}); }
}  // namespace

// Works fully even in this build. The match is exact and case-sensitive: `auto` is accepted, while
// `Auto` and empty text give no value.
std::optional<CacheMode> parse_cache_mode(std::string_view text) noexcept {
  if (text == "auto") return CacheMode::Auto;
  if (text == "disabled") return CacheMode::Disabled;
  return std::nullopt;
}

// Reads none of its arguments, so an invalid request gets the same error as a valid one.
std::expected<report::MssqlWriteReport, CoreError> write_to_mssql(const QuorvelRuntime&, const QuorvelSession&,
                                                                 OutputRequest) {
  return std::unexpected(not_built());
}
// Planning fails too, although it is asked only for a report.
std::expected<report::DryRunOutputReport, CoreError> dry_run_to_mssql(const QuorvelRuntime&, const QuorvelSession&,
                                                                     const OutputRequest&) {
  return std::unexpected(not_built());
}
// An empty list of outputs is also an error here, not an empty report.
std::expected<report::WriteAllReport, CoreError> write_all(const QuorvelRuntime&, const QuorvelSession&,
                                                          std::vector<OutputRequest>, CacheMode) {
  return std::unexpected(not_built());
}
// Fails for the whole list at once, with no report per output.
std::expected<report::DryRunWriteAllReport, CoreError> dry_run_all_to_mssql(const QuorvelRuntime&,
                                                                            const QuorvelSession&,
                                                                            const std::vector<OutputRequest>&) {
  return std::unexpected(not_built());
}

}  // namespace quorvel::orchestrator
