#pragma once
// The byte stream under a connection's packet framing: plain TCP, or TLS over TCP. During
// the handshake the TLS flights travel inside PRELOGIN packets; afterwards records travel bare.
// Every wait is bounded by the I/O timeout, so a silent server ends in an error, not a hang; with a
// cancellation token attached, a wait for reply bytes also ends soon after the token is cancelled.
// Writes never stop half-way on a cancel (the connection refuses to start a new message instead), so
// packets and messages stay whole and the request can still be ended as MS-TDS says; only an abort of
// the token (a second stop) ends a write mid-way, and with it the connection.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <asio/buffer.hpp>

#include "support/cancellation.hpp"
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
    // The pieces one after another, as one write: many packets cost one wait, not one each.
    asio::awaitable<std::expected<void, TdsError>> write_all(std::span<const asio::const_buffer> pieces);

    // Runs the TLS handshake inside PRELOGIN packets; afterwards reads and writes are encrypted.
    // Failures are TdsError::Tls carrying the library's (or the wrapper's) text.
    asio::awaitable<std::expected<void, TdsError>> start_tls(TlsSession session);
    // Goes back to plain TCP (login-only encryption); the TLS session is discarded.
    void drop_tls() { tls_.reset(); }
    [[nodiscard]] bool tls_active() const noexcept { return tls_.has_value(); }

    void set_io_timeout(std::chrono::milliseconds timeout) { io_timeout_ = timeout; }
    std::chrono::milliseconds io_timeout() const noexcept { return io_timeout_; }
    // Observed by every later read (and by the connection before each new message) until detached.
    void set_cancellation(std::optional<support::CancellationToken> token) { cancellation_ = std::move(token); }
    [[nodiscard]] bool cancelled() const noexcept { return cancellation_ && cancellation_->cancelled(); }
    // While set, no wait lasts past this instant (the connect timeout).
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    asio::ip::tcp::socket& socket() noexcept { return socket_; }
    void close() noexcept;

private:
    std::chrono::milliseconds wait_limit() const;
    asio::awaitable<std::expected<std::size_t, TdsError>> raw_read_some(std::span<std::uint8_t> dest);
    asio::awaitable<std::expected<void, TdsError>> raw_read_exact(std::span<std::uint8_t> dest);
    asio::awaitable<std::expected<void, TdsError>> raw_write_all(std::span<const std::uint8_t> bytes);
    asio::awaitable<std::expected<void, TdsError>> raw_write_all(std::span<const asio::const_buffer> pieces);
    asio::awaitable<std::expected<void, TdsError>> send_prelogin_flight(std::span<const std::uint8_t> flight);
    asio::awaitable<std::expected<void, TdsError>> read_prelogin_packet(TlsSession& session);

    asio::ip::tcp::socket socket_;
    std::chrono::milliseconds io_timeout_;
    std::optional<TlsSession> tls_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<support::CancellationToken> cancellation_;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> plain_;  // a run of pieces to encrypt
};

// An I/O error value from an Asio error code, with "timed out" for a cancelled wait.
TdsError io_error_from(std::error_code ec, bool timed_out);

// The error of an operation that stopped because its cancellation token was cancelled; nothing of it
// reached the stream (a read may be repeated, a message never started).
TdsError cancelled_error();
bool is_cancelled(const TdsError& error);
// A write ended by an abort of the token: the stream is out of step, the connection unusable.
TdsError aborted_error();

}  // namespace quorvel::tds_client::client
