#include "sql_server/execution/lifecycle/cleanup.hpp"

#include <format>

#include "sql_server/execution/connection/connect.hpp"
#include "sql_server/execution/lifecycle/swap.hpp"
#include "sql_server/execution/write_failure.hpp"

namespace quorvel::sql_server {

using report::MssqlWriteFailureContext;

namespace {

template <class F>
CoreError change_context(CoreError error, F&& change) {
  if (const auto* wp = error.get_if<CoreError::MssqlWritePhase>()) {
    MssqlWriteFailureContext context = *wp->context;
    std::string message = wp->message;
    change(context, &message);
    return CoreError::write_phase(std::move(context), std::move(message), wp->cause);
  }
  if (const auto* bs = error.get_if<CoreError::MssqlBatchSchemaValidation>()) {
    MssqlWriteFailureContext context = *bs->context;
    change(context, nullptr);
    return CoreError::batch_schema_validation(std::move(context), bs->source);
  }
  return error;
}

}  // namespace

CoreError with_cleanup_status(CoreError error, CleanupStatus status) {
  return change_context(std::move(error), [&](MssqlWriteFailureContext& c, std::string*) {
    c.report.cleanup = status;
    c.cleanup_error.reset();
  });
}

CoreError with_cleanup_failure(CoreError error, const CoreError& cleanup_error) {
  const std::string text = cleanup_error.display();
  return change_context(std::move(error), [&](MssqlWriteFailureContext& c, std::string* message) {
    c.report.cleanup = CleanupStatus::Failed;
    c.with_cleanup_error(text);
    if (message != nullptr) *message += "; cleanup failed: " + text;
  });
}

namespace {

// Half the command timeout at most, so that the server's lock time-out error arrives before the
// client stops waiting for the reply.
std::chrono::milliseconds drop_lock_timeout(const tds_client::client::TdsClient& client) {
  const auto command = client.command_timeout();
  return command.count() > 0 ? std::min(command / 2, kCleanupLockTimeout) : kCleanupLockTimeout;
}

// Rows of a created table whose load may have committed stay behind when it cannot be dropped.
CoreError mark_partial_write(CoreError error) {
  return change_context(std::move(error),
                        [](MssqlWriteFailureContext& c, std::string*) { c.report.partial_write_possible = true; });
}

// The cleanup error names what may be left in the target's database.
CoreError naming_what_may_remain(CoreError error, const PreparedTarget& prepared) {
  const std::string table = arrow_mssql::quote_table_name(prepared.write_target);
  return change_context(std::move(error), [&](MssqlWriteFailureContext&, std::string* message) {
    if (message != nullptr) *message = std::format("{} may remain: {}", table, *message);
  });
}

bool aborted(const CleanupConnection& connection) { return connection.abort && connection.abort->cancelled(); }

asio::awaitable<std::expected<CleanupStatus, CoreError>> drop_created_table(CleanupConnection connection,
                                                                           const SqlTargetPlan& plan,
                                                                           const PreparedTarget& prepared) {
  auto* client = connection.client;
  auto stopped = [&]() -> std::expected<CleanupStatus, CoreError> {
    // A second stop: nothing more is waited for; closing the connection ends an unfinished bulk load
    // (the server rolls it back), which is all an append needs.
    if (client != nullptr) client->close();
    if (!prepared.created_table) return CleanupStatus::NotApplicable;
    return std::unexpected(cleanup_phase_failure(plan, "cleanup stopped before it finished"));
  };
  if (aborted(connection)) co_return stopped();
  // A server that let a wait run into the command timeout is not waited on a second time.
  auto serves = [&] { return !client->connection().broken() && !client->connection().unanswered(); };
  if (client != nullptr && serves()) {
    // Never a DROP into an open bulk load or behind an unread reply: end them as MS-TDS says first.
    if (auto ended = co_await client->cancel(); ended) {
      auto dropped = co_await drop_staging_table(*client, plan, &prepared, drop_lock_timeout(*client));
      if (!dropped && aborted(connection)) co_return stopped();
      if (dropped || serves()) co_return dropped;  // a refusal of the server stands
    }
    if (aborted(connection)) co_return stopped();
  }
  if (!prepared.created_table) co_return CleanupStatus::NotApplicable;
  // The output's connection is lost or out of step: close it, so that nothing waits on it again,
  // and try the DROP once on a fresh one.
  if (client != nullptr) client->close();
  if (connection.connection_string.empty()) co_return std::unexpected(cleanup_phase_failure(plan, "connection unavailable"));
  auto fresh = co_await open_target_connection(connection.connection_string, connection.abort);
  if (aborted(connection)) co_return stopped();
  if (!fresh) {
    co_return std::unexpected(cleanup_phase_failure(plan, "fallback connection failed: " + fresh.error().display(),
                                                    report::to_error_source(fresh.error())));
  }
  auto dropped = co_await drop_staging_table(*fresh, plan, &prepared, drop_lock_timeout(*fresh));
  if (!dropped && aborted(connection)) co_return stopped();
  co_return dropped;
}

asio::awaitable<CoreError> cleanup_dropping(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                            const PreparedTarget& prepared) {
  auto timer = report::PhaseTimer::start_now("cleanup");
  auto result = co_await drop_created_table(connection, plan, prepared);
  PhaseTimingReport timing;
  if (result) {
    error = with_cleanup_status(std::move(error), *result);
    timing = timer.completed();
  } else {
    error = with_cleanup_failure(std::move(error), naming_what_may_remain(std::move(result.error()), prepared));
    if (connection.rows_may_be_committed && plan.identity().load_mode == report::LoadMode::CreateAndLoad) {
      error = mark_partial_write(std::move(error));
    }
    timing = timer.failed();
  }
  co_return append_failure_timings(std::move(error), {std::move(timing)});
}

// Why the outcome of the last statement stays unknown, as the connection tells; the write's own
// error already holds the failure that cut its reply short.
std::string unknown_because(const CleanupConnection& connection, const std::optional<tds::TdsError>& cancel_error) {
  if (aborted(connection)) return "the call was stopped again before its reply was read";
  if (cancel_error) return "its reply up to the acknowledgement did not come: " + cancel_error->display();
  const auto& conn = connection.client->connection();
  if (conn.unanswered()) return "the server did not answer within the command timeout";
  if (conn.broken()) return "the connection was lost before its reply came";
  return "the call was stopped before its reply was read";
}

// Nothing is dropped: no reply proves that the table named is this call's. Nothing more goes over
// the output's connection either; the server ends whatever it still runs for it.
CoreError leave_unproven_table(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                               const PreparedTarget& table, report::PhaseTimer timer, std::string what) {
  connection.client->close();
  auto cleanup = cleanup_phase_failure(plan, std::move(what));
  error = with_cleanup_failure(std::move(error), naming_what_may_remain(std::move(cleanup), table));
  return append_failure_timings(std::move(error), {timer.failed()});
}

}  // namespace

asio::awaitable<CoreError> run_target_cleanup(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                              const PreparedTarget& prepared) {
  co_return co_await cleanup_dropping(std::move(error), connection, plan, prepared);
}

asio::awaitable<CoreError> run_created_table_cleanup(CoreError error, CleanupConnection connection,
                                                     const SqlTargetPlan& plan, const PreparedTarget& in_doubt) {
  auto timer = report::PhaseTimer::start_now("cleanup");
  auto& conn = connection.client->connection();
  std::optional<tds::TdsError> cancel_error;
  if (!aborted(connection) && !conn.broken() && !conn.unanswered()) {
    auto ended = co_await connection.client->cancel();
    if (ended && !conn.statement_completed()) co_return error;  // read to the acknowledgement: it did not run
    if (!ended) cancel_error = ended.error();
  }
  // A reply that ended the statement without error, before the acknowledgement or before the
  // connection was lost, says it ran.
  if (conn.statement_completed()) co_return co_await cleanup_dropping(std::move(error), connection, plan, in_doubt);
  co_return leave_unproven_table(
      std::move(error), connection, plan, in_doubt, std::move(timer),
      std::format("{} cleanup could not tell whether its CREATE TABLE ran ({}); not dropped, since another load "
                  "may have made it",
                  report::to_string(plan.identity().load_mode), unknown_because(connection, cancel_error)));
}

CoreError run_unknown_swap_cleanup(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                   const PreparedTarget& prepared) {
  auto timer = report::PhaseTimer::start_now("cleanup");
  auto what = std::format("replace cleanup could not tell whether the swap committed ({}); not dropped, since "
                          "the name may be another load's staging table by now",
                          unknown_because(connection, std::nullopt));
  return leave_unproven_table(std::move(error), connection, plan, prepared, std::move(timer), std::move(what));
}

}  // namespace quorvel::sql_server
