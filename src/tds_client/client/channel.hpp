#pragma once
// The byte stream under a connection's packet framing: plain TCP, or TLS over TCP. During
// the handshake the TLS flights travel inside PRELOGIN packets; afterwards records travel bare.
// Every wait is bounded by the I/O timeout, so a silent server ends in an error, not a hang.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tds_client/client/tls.hpp"
#include "tds_client/tds/error.hpp"

namespace quorvel::tds_client::client {

using tds::TdsError;

class Channel {
public:
    Channel(asio::ip::tcp::socket socket, std::chrono::milliseconds io_timeout);

    // Bytes read into `dest`; 0 at the end of the stream.
    asio::awaitable<std::expected<std::size_t, TdsError>> read_some(std::span<std::uint8_t> dest);
    asio::awaitable<std::expected<void, TdsError>> write_all(std::span<const std::uint8_t> bytes);

    // Runs the TLS handshake inside PRELOGIN packets; afterwards reads and writes are encrypted.
    // Failures are TdsError::Tls carrying the library's (or the wrapper's) text.
    asio::awaitable<std::expected<void, TdsError>> start_tls(TlsSession session);
    // Goes back to plain TCP (login-only encryption); the TLS session is discarded.
    void drop_tls() { tls_.reset(); }
    [[nodiscard]] bool tls_active() const noexcept { return tls_.has_value(); }

    void set_io_timeout(std::chrono::milliseconds timeout) { io_timeout_ = timeout; }
    // While set, no wait lasts past this instant (the connect timeout).
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    asio::ip::tcp::socket& socket() noexcept { return socket_; }
    void close() noexcept;

private:
    std::chrono::milliseconds wait_limit() const;
    asio::awaitable<std::expected<std::size_t, TdsError>> raw_read_some(std::span<std::uint8_t> dest);
    asio::awaitable<std::expected<void, TdsError>> raw_read_exact(std::span<std::uint8_t> dest);
    asio::awaitable<std::expected<void, TdsError>> raw_write_all(std::span<const std::uint8_t> bytes);
    asio::awaitable<std::expected<void, TdsError>> send_prelogin_flight(std::span<const std::uint8_t> flight);
    asio::awaitable<std::expected<void, TdsError>> read_prelogin_packet(TlsSession& session);

    asio::ip::tcp::socket socket_;
    std::chrono::milliseconds io_timeout_;
    std::optional<TlsSession> tls_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<std::uint8_t> scratch_;
};

// An I/O error value from an Asio error code, with "timed out" for a cancelled wait.
TdsError io_error_from(std::error_code ec, bool timed_out);

}  // namespace quorvel::tds_client::client
