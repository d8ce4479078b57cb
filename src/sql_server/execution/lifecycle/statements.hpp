#pragma once
// The two ways the target lifecycle talks to SQL Server: the existence query (a SQL batch on the
// catalog views) and one statement through sp_executesql.
#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "arrow_mssql/error.hpp"
#include "arrow_mssql/connection.hpp"
#include "tds_client/client/client.hpp"

namespace quorvel::sql_server {

asio::awaitable<std::expected<bool, arrow_mssql::MssqlWriteError>> query_target_exists(
    tds_client::client::TdsClient& client, const arrow_mssql::TableName& table);

// The row counts of the reply's DONE tokens.
asio::awaitable<std::expected<std::vector<std::uint64_t>, arrow_mssql::MssqlWriteError>> execute_lifecycle_statement(
    tds_client::client::TdsClient& client, std::string_view statement);

}  // namespace quorvel::sql_server
