#pragma once
// Cleanup after a failed write: drop whatever preparation created and record the outcome in the
// failure (status, escaped error, a "cleanup" timing), never replacing the write's error.
#include <chrono>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sql_server/execution/lifecycle/prepare.hpp"
#include "support/cancellation.hpp"

namespace quorvel::sql_server {

// The output's connection as the failed phase left it.
struct CleanupConnection {
  tds_client::client::TdsClient* client = nullptr;
  std::string_view connection_string;  // for a fresh connection when this one cannot serve the DROP
  bool rows_may_be_committed = false;  // the bulk load's end went out: a created table may hold rows
  // Cleanup outlives the call's stop, not its abort (a second stop): it then ends at once, naming
  // what may remain.
  std::optional<support::CancellationToken> abort;
};

// The longest a cleanup DROP waits for a lock held elsewhere (a failed session the server has not
// yet ended, a reader of the new table); at most half the command timeout.
inline constexpr std::chrono::milliseconds kCleanupLockTimeout{10'000};

// First ends what the output's connection was in the middle of (an unfinished bulk load with an
// IGNORE|EOM packet, an unread reply with ATTENTION), then drops the created table there. A broken
// connection is closed, never waited on, and the DROP goes to one fresh connection instead. Every
// wait is bounded: the command timeout on each connection, the connect timeout for the fresh one,
// and the lock timeout for the DROP.
asio::awaitable<CoreError> run_target_cleanup(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                              const PreparedTarget& prepared);

// Cleanup drops only a table that a reply proves this call made: another load of the same target
// may have made a table of that name between this call's probe and its statement.
//
// After a preparation whose CREATE TABLE reply was cut short: whether the statement ran is read from
// the rest of its reply, up to the ATTENTION acknowledgement. A table it made is dropped as above; a
// statement that did not run leaves nothing to do. Where that cannot be known (the connection is
// lost, the server does not answer, a second stop), nothing is dropped: cleanup fails, naming the
// table that may remain and why.
asio::awaitable<CoreError> run_created_table_cleanup(CoreError error, CleanupConnection connection,
                                                     const SqlTargetPlan& plan, const PreparedTarget& in_doubt);

// After a swap whose outcome is unknown: if it committed, the staging table took the target's name
// and the staging name is free for another load, so it is not dropped; cleanup fails, naming it.
CoreError run_unknown_swap_cleanup(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                   const PreparedTarget& prepared);

CoreError with_cleanup_status(CoreError error, CleanupStatus status);
CoreError with_cleanup_failure(CoreError error, const CoreError& cleanup_error);

}  // namespace quorvel::sql_server
