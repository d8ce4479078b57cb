#include "sql_server/execution/lifecycle/cleanup.hpp"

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

asio::awaitable<std::expected<CleanupStatus, CoreError>> drop_created_table(CleanupConnection connection,
                                                                           const SqlTargetPlan& plan,
                                                                           const PreparedTarget& prepared) {
  auto* client = connection.client;
  // A server that let a wait run into the command timeout is not waited on a second time.
  auto serves = [&] { return !client->connection().broken() && !client->connection().unanswered(); };
  if (client != nullptr && serves()) {
    // Never a DROP into an open bulk load or behind an unread reply: end them as MS-TDS says first.
    if (auto ended = co_await client->cancel(); ended) {
      auto dropped = co_await drop_staging_table(*client, plan, &prepared, drop_lock_timeout(*client));
      if (dropped || serves()) co_return dropped;  // a refusal of the server stands
    }
  }
  if (!prepared.created_table) co_return CleanupStatus::NotApplicable;
  // The output's connection is lost or out of step: close it, so that nothing waits on it again,
  // and try the DROP once on a fresh one.
  if (client != nullptr) client->close();
  if (connection.connection_string.empty()) co_return std::unexpected(cleanup_phase_failure(plan, "connection unavailable"));
  auto fresh = co_await open_target_connection(connection.connection_string);
  if (!fresh) {
    co_return std::unexpected(cleanup_phase_failure(plan, "fallback connection failed: " + fresh.error().display(),
                                                    report::to_error_source(fresh.error())));
  }
  co_return co_await drop_staging_table(*fresh, plan, &prepared, drop_lock_timeout(*fresh));
}

}  // namespace

asio::awaitable<CoreError> run_target_cleanup(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                              const PreparedTarget& prepared) {
  auto timer = report::PhaseTimer::start_now("cleanup");
  auto result = co_await drop_created_table(connection, plan, prepared);
  PhaseTimingReport timing;
  if (result) {
    error = with_cleanup_status(std::move(error), *result);
    timing = timer.completed();
  } else {
    error = with_cleanup_failure(std::move(error), result.error());
    if (connection.rows_may_be_committed && plan.identity().load_mode == report::LoadMode::CreateAndLoad) {
      error = mark_partial_write(std::move(error));
    }
    timing = timer.failed();
  }
  co_return append_failure_timings(std::move(error), {std::move(timing)});
}

}  // namespace quorvel::sql_server
