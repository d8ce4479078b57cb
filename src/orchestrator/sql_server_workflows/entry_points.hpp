#pragma once
// The blocking entry points the Python module calls (each runs the runtime guard first). The execute
// forms block the caller until the workflow, run on the session's runtime, completes; they touch no
// Python object, so the caller may release the interpreter lock. The dry runs run on the caller's
// thread.
#include <expected>
#include <vector>

#include "orchestrator/runtime.hpp"
#include "orchestrator/session/table.hpp"
#include "orchestrator/sql_server_workflows/request.hpp"
#include "orchestrator/sql_server_workflows/write_all/request.hpp"
#include "report/dry_run.hpp"
#include "report/sql_server/write.hpp"
#include "report/write_all.hpp"
#include "table_formats/delta/source.hpp"

namespace quorvel::orchestrator {

class QuorvelSession;

// `watch`: how the caller waits (CallWatch); a stop cancels the write, which then ends as a failed
// write after its load mode's cleanup.
std::expected<report::MssqlWriteReport, CoreError> write_to_mssql(const QuorvelRuntime& runtime,
                                                                 const QuorvelSession& session,
                                                                 OutputRequest request, const CallWatch& watch = {});

// Refuses a request that is not RunMode::DryRun.
std::expected<report::DryRunOutputReport, CoreError> dry_run_to_mssql(const QuorvelRuntime& runtime,
                                                                     const QuorvelSession& session,
                                                                     const OutputRequest& request);

std::expected<report::WriteAllReport, CoreError> write_all(const QuorvelRuntime& runtime,
                                                          const QuorvelSession& session,
                                                          std::vector<OutputRequest> requests,
                                                          CacheMode cache_mode = CacheMode::Auto,
                                                          const CallWatch& watch = {});

// The session's own blocking calls: each runs on the runtime's blocking pool while the caller waits,
// watched, and a stop ends it with the session as it was.
std::expected<LazyTable, CoreError> table_from_sql(const QuorvelRuntime& runtime, QuorvelSession& session,
                                                   std::string sql, const CallWatch& watch = {});
std::expected<LazyTable, CoreError> register_delta_source(const QuorvelRuntime& runtime, QuorvelSession& session,
                                                          delta::DeltaSourceRequest request,
                                                          const CallWatch& watch = {});
std::expected<LazyTable, CoreError> register_derived_alias(const QuorvelRuntime& runtime, QuorvelSession& session,
                                                           const LazyTable& table, std::string alias,
                                                           const CallWatch& watch = {});

std::expected<report::DryRunWriteAllReport, CoreError> dry_run_all_to_mssql(const QuorvelRuntime& runtime,
                                                                            const QuorvelSession& session,
                                                                            const std::vector<OutputRequest>& requests);

}  // namespace quorvel::orchestrator
