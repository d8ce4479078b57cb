#pragma once
// The replace swap: under an exclusive application lock, in one transaction, the old target takes
// a free backup name, the staging table takes the target's name and the backup is dropped. Also
// the DROP of whatever preparation created, run by cleanup.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sql_server/execution/lifecycle/prepare.hpp"

namespace quorvel::sql_server {

// "quorvel:replace:" + the quoted target; shortened with a hash beyond 255 characters.
std::string replace_lock_resource(const arrow_mssql::TableName& target);
std::string quote_swap_nvarchar_literal(std::string_view text);
std::string build_replace_swap_sql(const arrow_mssql::TableName& target, const arrow_mssql::TableName& staging,
                                   const arrow_mssql::TableName& backup);

asio::awaitable<std::expected<void, CoreError>> swap_replace_target(tds_client::client::TdsClient& client,
                                                                    const SqlTargetPlan& plan,
                                                                    const PreparedTarget& prepared);

// With `lock_timeout`, the DROP waits at most that long for a lock ("SET LOCK_TIMEOUT" in the same
// batch) and fails with the server's lock time-out error after it.
asio::awaitable<std::expected<CleanupStatus, CoreError>> drop_staging_table(
    tds_client::client::TdsClient& client, const SqlTargetPlan& plan, const PreparedTarget* prepared,
    std::optional<std::chrono::milliseconds> lock_timeout = std::nullopt);

CoreError swap_phase_failure(const SqlTargetPlan& plan, std::string message, bool partial_write_possible,
                             std::optional<report::ErrorSource> cause = std::nullopt);
CoreError cleanup_phase_failure(const SqlTargetPlan& plan, std::string message,
                                std::optional<report::ErrorSource> cause = std::nullopt);

}  // namespace quorvel::sql_server
