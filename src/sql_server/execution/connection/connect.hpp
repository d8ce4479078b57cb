#pragma once
// The connect phase: connection string, TCP, login; failures carry no part of the string.
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "arrow_mssql/error.hpp"
#include "report/phase_timing.hpp"
#include "sql_server/planning/schema/target_lifecycle_plan.hpp"
#include "support/cancellation.hpp"
#include "tds_client/client/client.hpp"

namespace quorvel::sql_server {

// Parse, resolve, TCP connect and log in, all within the connect timeout; the writer's connect
// errors. A refused connection string names the key and the rule, never a value. With a token, the
// client observes it from the login on (see TdsClient::set_cancellation).
asio::awaitable<std::expected<tds_client::client::TdsClient, arrow_mssql::MssqlWriteError>> open_target_connection(
    std::string_view connection_string, std::optional<support::CancellationToken> cancellation = std::nullopt);

struct ConnectedClient {
  tds_client::client::TdsClient client;
  report::PhaseTimingReport timing;  // the completed "sql_server_connection"
};

asio::awaitable<std::expected<ConnectedClient, CoreError>> connect_target_client(
    const SqlTargetPlan& plan, std::string_view connection_string,
    std::optional<support::CancellationToken> cancellation = std::nullopt);

CoreError connect_phase_failure(const SqlTargetPlan& plan, report::CleanupStatus cleanup,
                                report::PhaseTimingReport failed_timing, const arrow_mssql::MssqlWriteError& error);

}  // namespace quorvel::sql_server
