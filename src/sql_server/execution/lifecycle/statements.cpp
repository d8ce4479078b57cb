/*
 * Sends the lifecycle's existence query and its single statements, and turns each outcome into a
 * value or an MssqlWriteError. The kind of error tells the callers what failed: the TableExists
 * kinds belong to the query, SqlExecution to a statement. Callers look into SqlExecution to tell a
 * server's refusal from a reply that never came.
 */
#include "sql_server/execution/lifecycle/statements.hpp"

#include <string>

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;

asio::awaitable<std::expected<bool, MssqlWriteError>> query_target_exists(tds_client::client::TdsClient& client,
                                                                          const arrow_mssql::TableName& table) {
  using Error = MssqlWriteError;
  const std::string sql = arrow_mssql::table_exists_sql(table);
  auto stream = co_await client.simple_query(sql);
  if (!stream) co_return std::unexpected(Error(Error::TableExistsQuery{std::move(stream.error())}));
  auto row = co_await stream->into_row();
  if (!row) co_return std::unexpected(Error(Error::TableExistsQuery{std::move(row.error())}));
  // No row, like a NULL below, is an error and not `false`: read as a free name, it would send the
  // caller on to create or rename a table.
  if (!row->has_value()) {
    co_return std::unexpected(Error(Error::TableExistsUnexpectedResult{"metadata query returned no rows"}));
  }
  auto value = (*row)->get_bool("exists");
  if (!value) co_return std::unexpected(Error(Error::TableExistsQuery{std::move(value.error())}));
  if (!value->has_value()) {
    co_return std::unexpected(Error(Error::TableExistsUnexpectedResult{"metadata query returned NULL"}));
  }
  co_return **value;
}

asio::awaitable<std::expected<std::vector<std::uint64_t>, MssqlWriteError>> execute_lifecycle_statement(
    tds_client::client::TdsClient& client, std::string_view statement) {
  auto result = co_await client.execute(statement, {});
  if (!result) co_return std::unexpected(MssqlWriteError(MssqlWriteError::SqlExecution{std::move(result.error())}));
  co_return std::move(result->row_counts);
}

}  // namespace quorvel::sql_server
