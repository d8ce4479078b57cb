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

asio::awaitable<CoreError> run_target_cleanup(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                              const PreparedTarget& prepared) {
  auto timer = report::PhaseTimer::start_now("cleanup");
  // A DROP must never go into an open bulk load: interrupt it first (its rows are not committed).
  bool usable = connection.client != nullptr;
  if (usable && connection.mid_bulk_load && prepared.created_table) {
    usable = (co_await connection.client->cancel()).has_value();
  }
  auto result = usable ? co_await drop_staging_table(*connection.client, plan, &prepared)
                       : std::expected<CleanupStatus, CoreError>(std::unexpect, cleanup_phase_failure(plan, "connection unavailable"));
  if (!result && prepared.created_table && !connection.connection_string.empty()) {
    // The output's connection may be lost or stuck mid-reply: try once more on a fresh one, so
    // the created table is not left behind.
    auto fresh = co_await open_target_connection(connection.connection_string);
    if (fresh) result = co_await drop_staging_table(*fresh, plan, &prepared);
  }
  PhaseTimingReport timing;
  if (result) {
    error = with_cleanup_status(std::move(error), *result);
    timing = timer.completed();
  } else {
    error = with_cleanup_failure(std::move(error), result.error());
    timing = timer.failed();
  }
  co_return append_failure_timings(std::move(error), {std::move(timing)});
}

}  // namespace quorvel::sql_server
