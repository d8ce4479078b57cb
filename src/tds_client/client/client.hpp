#pragma once
// The TDS client: one logged-in connection serving one request at a time.
//
//   auto client = co_await open_client(*config_from_ado_string(text));      // resolve, TCP, login
//   auto stream = co_await client->simple_query("SELECT ...");              // result sets
//   auto counts = co_await client->execute("UPDATE t SET a=@P1", {value}); // sp_executesql
//   auto bulk   = co_await client->bulk_insert("[dbo].[t]", false);          // INSERT BULK
//   co_await bulk->send_row(row); ... co_await bulk->finalize();
#include <asio.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tds_client/client/config.hpp"
#include "tds_client/client/connection.hpp"
#include "tds_client/client/result.hpp"

namespace quorvel::tds_client::client {

class BulkLoadRequest;

class TdsClient {
public:
    // PRELOGIN, TLS, login over a TCP stream the caller has connected.
    static asio::awaitable<std::expected<TdsClient, TdsError>> connect(TdsConfig config,
                                                                       asio::ip::tcp::socket socket);

    TdsClient(TdsClient&&) noexcept;
    TdsClient& operator=(TdsClient&&) noexcept;
    ~TdsClient();

    asio::awaitable<std::expected<QueryStream, TdsError>> simple_query(std::string_view sql);
    asio::awaitable<std::expected<ExecuteResult, TdsError>> execute(std::string_view sql,
                                                                    std::vector<tds::ColumnData> params);
    // A bulk load in two steps, so that the caller can check the target's columns in between:
    // the probe "SELECT TOP 0 * FROM {table}" gives the bulk columns (those the server marks
    // updateable), then `start_bulk_load` sends INSERT BULK for them. `table` is used verbatim.
    asio::awaitable<std::expected<std::vector<tds::MetaDataColumn>, TdsError>> bulk_target_columns(
        std::string_view table);
    asio::awaitable<std::expected<BulkLoadRequest, TdsError>> start_bulk_load(
        std::string_view table, std::vector<tds::MetaDataColumn> columns, bool direct_packet);
    // Both steps without a check.
    asio::awaitable<std::expected<BulkLoadRequest, TdsError>> bulk_insert(std::string_view table, bool direct_packet);

    // Ends what the connection is in the middle of, as MS-TDS 2.2.1.7 says, so that it serves
    // requests again:
    // - a BulkLoad message not sent completely (an unfinished bulk load whose request was dropped)
    //   is ended by a BulkLoad packet with status IGNORE|EOM; the server answers with a DONE, no
    //   attention acknowledgement, and commits none of its rows;
    // - a request sent completely whose reply was not read to its end (an unread or stalled reply)
    //   is interrupted by ATTENTION, and everything up to the acknowledgement (a DONE with the
    //   attention bit) is read and dropped;
    // - otherwise nothing is sent.
    // A broken connection is not touched: the result is its error. Every wait is bounded by the I/O
    // timeout.
    asio::awaitable<std::expected<void, TdsError>> cancel();

    // Closes the connection at once; nothing is sent or awaited.
    void close() { connection_->close(); }
    // Observed by every later wait of this client (see Channel); nullopt detaches it.
    void set_cancellation(std::optional<support::CancellationToken> token) {
        connection_->channel().set_cancellation(std::move(token));
    }
    // The longest wait for reply bytes or a write ("command timeout"); zero means none.
    std::chrono::milliseconds command_timeout() const noexcept { return connection_->channel().io_timeout(); }

    TdsConnection& connection() noexcept { return *connection_; }

private:
    explicit TdsClient(std::unique_ptr<TdsConnection> connection);
    std::unique_ptr<TdsConnection> connection_;
};

// Resolves the server (the Browser for a named instance), connects TCP and logs in, all within
// the configured connect timeout.
asio::awaitable<std::expected<TdsClient, TdsError>> open_client(TdsConfig config);

}  // namespace quorvel::tds_client::client
