#pragma once
// Reaching the server: name resolution, the SQL Server Browser lookup of a named instance
// (UDP 1434) and the TCP connect, each bounded by the connect timeout.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tds_client/client/config.hpp"

namespace quorvel::tds_client::client {

// Where the server listens. `port` is resolved for a named instance without a port.
struct ServerAddress {
    std::string host;
    std::uint16_t port = 1433;
};

// Name lookups block in getaddrinfo. A runtime with threads for blocking work hands them to its
// io_context here, and the lookups of coroutines on that context run on them. Without any, Asio's
// resolver thread of the context serves them. Either way a thread that cannot be started fails the
// lookup, never the process.
void run_lookups_on(asio::execution_context& context, asio::any_io_executor blocking);

// The TCP port of `instance` on `host`, asked of the SQL Server Browser service
// (CLNT_UCAST_INST, answered by SVR_RESP); `browser_port` is 1434 outside tests.
asio::awaitable<std::expected<std::uint16_t, TdsError>> browser_instance_port(std::string host,
                                                                              std::string instance,
                                                                              std::chrono::milliseconds timeout,
                                                                              std::uint16_t browser_port = 1434);

// Parses a SVR_RESP payload for the "tcp" port of `instance`.
std::optional<std::uint16_t> parse_browser_response(std::string_view text, std::string_view instance);

// The address to open: an explicit port wins; a named instance asks the Browser; else 1433.
asio::awaitable<std::expected<ServerAddress, TdsError>> resolve_server_address(const TdsConfig& config);

// Resolves `address` and keeps the first TCP connection that succeeds (TCP_NODELAY on).
asio::awaitable<std::expected<asio::ip::tcp::socket, TdsError>> open_tcp(const ServerAddress& address,
                                                                         std::chrono::milliseconds timeout);

}  // namespace quorvel::tds_client::client
