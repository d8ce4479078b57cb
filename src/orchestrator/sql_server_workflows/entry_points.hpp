#pragma once
// The blocking entry points the Python module calls (each runs the runtime guard first). The execute
// forms block the caller until the workflow, run on the session's runtime, completes; they touch no
// Python object, so the caller may release the interpreter lock. The dry runs run on the caller's
// thread.
#include <expected>
#include <vector>

#include "orchestrator/runtime.hpp"
#include "orchestrator/sql_server_workflows/request.hpp"
#include "orchestrator/sql_server_workflows/write_all/request.hpp"
#include "report/dry_run.hpp"
#include "report/sql_server/write.hpp"
#include "report/write_all.hpp"

namespace quorvel::orchestrator {

class QuorvelSession;

std::expected<report::MssqlWriteReport, CoreError> write_to_mssql(const QuorvelRuntime& runtime,
                                                                 const QuorvelSession& session,
                                                                 OutputRequest request);

// Refuses a request that is not RunMode::DryRun.
std::expected<report::DryRunOutputReport, CoreError> dry_run_to_mssql(const QuorvelRuntime& runtime,
                                                                     const QuorvelSession& session,
                                                                     const OutputRequest& request);

std::expected<report::WriteAllReport, CoreError> write_all(const QuorvelRuntime& runtime,
                                                          const QuorvelSession& session,
                                                          std::vector<OutputRequest> requests,
                                                          CacheMode cache_mode = CacheMode::Auto);

std::expected<report::DryRunWriteAllReport, CoreError> dry_run_all_to_mssql(const QuorvelRuntime& runtime,
                                                                            const QuorvelSession& session,
                                                                            const std::vector<OutputRequest>& requests);

}  // namespace quorvel::orchestrator
