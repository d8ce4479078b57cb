#pragma once
// Cleanup after a failed write: drop whatever preparation created and record the outcome in the
// failure (status, escaped error, a "cleanup" timing), never replacing the write's error.
#include <string_view>

#include <asio/awaitable.hpp>

#include "sql_server/execution/lifecycle/prepare.hpp"

namespace quorvel::sql_server {

// The output's connection as the failed phase left it.
struct CleanupConnection {
  tds_client::client::TdsClient* client = nullptr;
  bool mid_bulk_load = false;        // a bulk load was started and neither finished nor cancelled
  std::string_view connection_string;  // for a fresh connection when this one cannot serve the DROP
};

asio::awaitable<CoreError> run_target_cleanup(CoreError error, CleanupConnection connection, const SqlTargetPlan& plan,
                                              const PreparedTarget& prepared);

CoreError with_cleanup_status(CoreError error, CleanupStatus status);
CoreError with_cleanup_failure(CoreError error, const CoreError& cleanup_error);

}  // namespace quorvel::sql_server
