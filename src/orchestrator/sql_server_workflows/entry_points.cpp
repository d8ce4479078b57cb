#include "orchestrator/sql_server_workflows/entry_points.hpp"

#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/output.hpp"
#include "orchestrator/sql_server_workflows/write_all/workflow.hpp"

namespace quorvel::orchestrator {

std::expected<report::MssqlWriteReport, CoreError> write_to_mssql(const QuorvelRuntime& runtime,
                                                                 const QuorvelSession& session,
                                                                 OutputRequest request) {
  return runtime.block_on<report::MssqlWriteReport>(orchestrator::write_to_mssql(session, std::move(request)));
}

std::expected<report::DryRunOutputReport, CoreError> dry_run_to_mssql(const QuorvelRuntime&,
                                                                     const QuorvelSession& session,
                                                                     const OutputRequest& request) {
  if (auto allowed = QuorvelRuntime::ensure_not_in_runtime(); !allowed) return std::unexpected(std::move(allowed.error()));
  if (auto dry = QuorvelRuntime::require_dry_run(request.run_mode); !dry) return std::unexpected(std::move(dry.error()));
  return dry_run_output(session, request);
}

std::expected<report::WriteAllReport, CoreError> write_all(const QuorvelRuntime& runtime,
                                                          const QuorvelSession& session,
                                                          std::vector<OutputRequest> requests, CacheMode cache_mode) {
  return runtime.block_on<report::WriteAllReport>(orchestrator::write_all(session, std::move(requests), cache_mode));
}

std::expected<report::DryRunWriteAllReport, CoreError> dry_run_all_to_mssql(const QuorvelRuntime&,
                                                                            const QuorvelSession& session,
                                                                            const std::vector<OutputRequest>& requests) {
  if (auto allowed = QuorvelRuntime::ensure_not_in_runtime(); !allowed) return std::unexpected(std::move(allowed.error()));
  return orchestrator::dry_run_all_to_mssql(session, requests);
}

}  // namespace quorvel::orchestrator
