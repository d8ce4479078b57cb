#pragma once
// One output: planning (no rows, no server), the execute workflow (plan, hand the table to the
// engine, stream it into the SQL Server sink) and the dry run (the plan as a report).
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "orchestrator/sql_server_workflows/request.hpp"
#include "report/core_error.hpp"
#include "report/dry_run.hpp"
#include "report/phase_timing.hpp"
#include "report/sql_server/write.hpp"
#include "sql_server/planning/schema/target_lifecycle_plan.hpp"
#include "support/cancellation.hpp"

namespace arrow {
class Schema;
}

namespace quorvel::orchestrator {

class QuorvelSession;
using report::CoreError;

struct MssqlOutputPlan {
  sql_server::SqlTargetPlan target_plan;
  OutputRequest request;
  report::ResolvedOutputTarget target;
  // The derived table's own planning timings (if any), then output_schema_planning and
  // sql_target_planning.
  std::vector<report::PhaseTimingReport> phase_timings;
};

// Reads the registries by table id; contacts nothing and changes nothing in the session.
std::expected<MssqlOutputPlan, CoreError> plan_output(const QuorvelSession& session, const OutputRequest& request);

// The Arrow schema registered for a table (sources; registered, then pending derived tables).
std::expected<std::shared_ptr<const arrow::Schema>, CoreError> registered_table_schema(const QuorvelSession& session,
                                                                                      const LazyTable& table);

// Execute mode only; runs on the session's runtime. The sink's report with the planning timings in
// front, or the workflow's error unchanged (a write-phase failure keeps the sink's report). A
// cancelled write fails in the phase it was in, after its load mode's cleanup (the sink's).
asio::awaitable<std::expected<report::MssqlWriteReport, CoreError>> write_to_mssql(
    const QuorvelSession& session, OutputRequest request,
    std::optional<support::CancellationToken> cancellation = std::nullopt);

// Synchronous, on the calling thread; the run mode is the caller's to check.
std::expected<report::DryRunOutputReport, CoreError> dry_run_output(const QuorvelSession& session,
                                                                   const OutputRequest& request);

}  // namespace quorvel::orchestrator
