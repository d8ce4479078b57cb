/*
 * Turns the session's coroutine workflows and synchronous calls into calls that block their
 * caller. The writes go through block_on and the table calls through block_on_blocking, with a
 * fresh cancellation token shared between the work and the callbacks that a stop of the watch
 * runs. The dry runs take no watch: they pass the runtime guard and then plan on the calling
 * thread. Source and alias registrations also hand their result to unless_stopped, which takes the
 * new table out again when the stop came too late to end the work.
 */
#include "orchestrator/sql_server_workflows/entry_points.hpp"

#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/output.hpp"
#include "orchestrator/sql_server_workflows/write_all/workflow.hpp"

namespace quorvel::orchestrator {

namespace {

// The call's one cancellation: what a stop of its watch cancels.
std::function<void()> cancel_of(const support::CancellationToken& token) {
  // The lambda holds its own copy of the token, so the callback does not depend on the entry
  // point's local variable.
  return [token] { token.cancel(); };
}
// A second stop: the write's cleanup ends too, and its connections close.
std::function<void()> abort_of(const support::CancellationToken& token) {
  return [token] { token.abort(); };
}

}  // namespace

std::expected<report::MssqlWriteReport, CoreError> write_to_mssql(const QuorvelRuntime& runtime,
                                                                 const QuorvelSession& session,
                                                                 OutputRequest request, const CallWatch& watch) {
  support::CancellationToken token;
  // The coroutine keeps a reference to the session across its suspensions, which holds because
  // this call returns only once the workflow has completed. The request is moved into it instead.
  return runtime.block_on<report::MssqlWriteReport>(orchestrator::write_to_mssql(session, std::move(request), token),
                                                    watch, cancel_of(token), abort_of(token));
}

std::expected<report::DryRunOutputReport, CoreError> dry_run_to_mssql(const QuorvelRuntime&,
                                                                     const QuorvelSession& session,
                                                                     const OutputRequest& request) {
  // The runtime argument is unnamed because both checks are static. They come before planning, so
  // a refused call emits no output events.
  if (auto allowed = QuorvelRuntime::ensure_not_in_runtime(); !allowed) return std::unexpected(std::move(allowed.error()));
  // dry_run_output leaves the run mode to its caller, so the rule is enforced here.
  if (auto dry = QuorvelRuntime::require_dry_run(request.run_mode); !dry) return std::unexpected(std::move(dry.error()));
  return dry_run_output(session, request);
}

std::expected<report::WriteAllReport, CoreError> write_all(const QuorvelRuntime& runtime,
                                                          const QuorvelSession& session,
                                                          std::vector<OutputRequest> requests, CacheMode cache_mode,
                                                          const CallWatch& watch) {
  support::CancellationToken token;
  // One token covers the whole list of requests: a stop cancels the call, not a single output.
  return runtime.block_on<report::WriteAllReport>(
      orchestrator::write_all(session, std::move(requests), cache_mode, token), watch, cancel_of(token),
      abort_of(token));
}

std::expected<report::DryRunWriteAllReport, CoreError> dry_run_all_to_mssql(const QuorvelRuntime&,
                                                                            const QuorvelSession& session,
                                                                            const std::vector<OutputRequest>& requests) {
  if (auto allowed = QuorvelRuntime::ensure_not_in_runtime(); !allowed) return std::unexpected(std::move(allowed.error()));
  return orchestrator::dry_run_all_to_mssql(session, requests);
}

std::expected<LazyTable, CoreError> table_from_sql(const QuorvelRuntime& runtime, QuorvelSession& session,
                                                   std::string sql, const CallWatch& watch) {
  // DuckDB binds and plans without looking at its interrupt: a stopped call waits for that to end,
  // and a cancelled planning registers nothing.
  support::CancellationToken token;
  // The lambda borrows sql and the session from this frame, so the frame must outlive the job,
  // even after a stop.
  return runtime.block_on_blocking<LazyTable>([&session, &sql, token] { return session.table_from_sql(sql, token); },
                                              watch, cancel_of(token));
}

namespace {

// A registration that ended although its call was stopped (the stop came after its last check) is
// undone: a call that raises leaves the session as it was.
std::expected<LazyTable, CoreError> unless_stopped(QuorvelSession& session, std::expected<LazyTable, CoreError> result,
                                                   const support::CancellationToken& token, CoreError stopped) {
  // A failed registration keeps its own error even when the token is cancelled, since there is no
  // table to undo. Only a success together with a cancelled token goes on to the undo.
  if (!result || !token.cancelled()) return result;
  // Needs the table handle, so it runs while the result still holds it.
  session.undo_registration(*result);
  return std::unexpected(std::move(stopped));
}

}  // namespace

std::expected<LazyTable, CoreError> register_delta_source(const QuorvelRuntime& runtime, QuorvelSession& session,
                                                          delta::DeltaSourceRequest request, const CallWatch& watch) {
  support::CancellationToken token;
  // Must be set before the lambda moves the request away: the session call takes no separate
  // token, so the request is what carries it to the registration.
  request.cancellation = token;
  auto result = runtime.block_on_blocking<LazyTable>(
      [&session, &request] { return session.register_delta_source(std::move(request)); }, watch, cancel_of(token));
  // The token tested here has to be the one given to cancel_of, or a late stop would go unnoticed.
  // The cancellation error is built on every call and dropped unless it is needed.
  return unless_stopped(session, std::move(result), token,
                        CoreError(CoreError::DeltaSourceEngine{"Delta source registration was cancelled"}));
}

std::expected<LazyTable, CoreError> register_derived_alias(const QuorvelRuntime& runtime, QuorvelSession& session,
                                                           const LazyTable& table, std::string alias,
                                                           const CallWatch& watch) {
  support::CancellationToken token;
  // The alias is moved out inside the job, while the table is only borrowed until the job ends.
  auto result = runtime.block_on_blocking<LazyTable>(
      [&session, &table, &alias, token] { return session.register_derived_alias(table, std::move(alias), token); },
      watch, cancel_of(token));
  return unless_stopped(session, std::move(result), token,
                        CoreError(CoreError::SqlTable{report::SqlTablePhase::RegisterDerivedAlias,
                                                      "alias registration was cancelled"}));
}

}  // namespace quorvel::orchestrator
