#pragma once
// One connection to SQL Server: its context and its packet layer. Requests are encoded whole,
// cut into packets of at most the packet size and flushed packet by packet; replies are read
// packet by packet into the message buffer that token decoders consume.
#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tds_client/client/channel.hpp"
#include "tds_client/tds/codec/buffer.hpp"
#include "tds_client/tds/codec/header.hpp"
#include "tds_client/tds/codec/login.hpp"
#include "tds_client/tds/codec/token/context.hpp"

namespace quorvel::tds_client::client {

struct ConnectionContext {
    // TDS version, packet size, transaction descriptor and current result metadata: the state
    // the token decoders read and update.
    tds::TokenContext tokens;
    std::uint8_t packet_id = 0;
    std::string spn;

    std::uint32_t packet_size() const noexcept { return tokens.packet_size; }
    std::uint64_t transaction_descriptor() const noexcept { return tokens.transaction_descriptor; }

    // The id of the next message; the counter wraps from 255 to 0.
    std::uint8_t next_packet_id() noexcept { return packet_id++; }
};

inline constexpr std::size_t kReadChunk = 8192;

// The stream ended cleanly before the reply did.
inline TdsError no_more_packets() { return TdsError::io(tds::IoKind::UnexpectedEof, "No more packets in the wire"); }

class TdsConnection {
public:
    explicit TdsConnection(Channel channel) : channel_(std::move(channel)) {}

    ConnectionContext& context() noexcept { return context_; }
    const ConnectionContext& context() const noexcept { return context_; }
    Channel& channel() noexcept { return channel_; }
    [[nodiscard]] bool flushed() const noexcept { return flushed_; }
    tds::ReceiveBuffer& message() noexcept { return message_; }

    // Sends `payload` as one message under `header` (type and packet id chosen by the caller).
    asio::awaitable<std::expected<void, TdsError>> send_message(tds::PacketHeader header,
                                                                std::span<const std::uint8_t> payload);
    // A SQL batch under the next packet id, with the connection's transaction descriptor.
    asio::awaitable<std::expected<void, TdsError>> send_sql_batch(std::string text);
    // One packet through the packet codec, flushed at once.
    asio::awaitable<std::expected<void, TdsError>> send_framed_packet(const tds::PacketHeader& header,
                                                                      std::span<const std::uint8_t> payload);
    // A ready packet (header included) straight to the stream.
    asio::awaitable<std::expected<void, TdsError>> write_direct_packet(std::span<const std::uint8_t> packet);
    // Whole packets, each given as its header's piece and its payload's, written as one.
    asio::awaitable<std::expected<void, TdsError>> write_direct_packets(std::span<const asio::const_buffer> pieces);
    // Writes whatever the packet layer still holds.
    asio::awaitable<std::expected<void, TdsError>> flush();

    // The next packet off the stream; nullopt at a clean end of the stream.
    asio::awaitable<std::expected<std::optional<tds::Packet>, TdsError>> next_packet();
    // Appends the next packet's payload to the message buffer. False when the message has
    // ended (end-of-message seen); a stream that ends cleanly before that is `no_more_packets()`.
    asio::awaitable<std::expected<bool, TdsError>> fill_message();
    // Drops the unread rest of the previous reply.
    asio::awaitable<std::expected<void, TdsError>> flush_unread_packets();

    // Another reply message is due (after ATTENTION): the end of the last one no longer ends reading.
    void expect_reply() noexcept { flushed_ = false; }

    // Whether the reply to the last request has ended a statement without error (a DONE, DONEINPROC
    // or DONEPROC without the error or attention bit): that statement ran, even when the rest of the
    // reply was then cut short by ATTENTION or a lost connection. Cleared when a request starts.
    [[nodiscard]] bool statement_completed() const noexcept { return statement_completed_; }
    void note_done(std::uint16_t status) noexcept;

    // A connection whose byte stream is out of step (an I/O failure or a timeout, a packet that does
    // not decode, the end of the stream) is never used again: every later operation fails at once
    // with the error that broke it. A token that does not decode leaves the packets in step (the next
    // request drains the rest of the reply), and a cancelled wait loses nothing: neither breaks it.
    [[nodiscard]] bool broken() const noexcept { return broken_.has_value(); }
    const std::optional<TdsError>& broken_by() const noexcept { return broken_; }
    // The last wait for reply bytes ended by the I/O timeout: nothing was lost, so ATTENTION can still
    // end the request (TdsClient::cancel), but the server did not answer within a command timeout.
    [[nodiscard]] bool unanswered() const noexcept { return unanswered_; }
    // Keeps `error` as the cause unless the connection is broken already; returns `error`.
    TdsError mark_broken(TdsError error);
    // Closes the stream; the connection counts as broken from then on.
    void close();
    // Whether a new message (or the next part of a bulk load) may start: not on a broken connection,
    // and not once the attached cancellation token is cancelled.
    std::expected<void, TdsError> may_start() const;

    // The BulkLoad message under way: its packet id from the start of the load until the packet with
    // the end-of-message status has been written.
    void begin_bulk_message(std::uint8_t packet_id) noexcept { open_bulk_message_ = packet_id; }
    void end_bulk_message() noexcept { open_bulk_message_.reset(); }
    std::optional<std::uint8_t> open_bulk_message() const noexcept { return open_bulk_message_; }

    // A fresh framed transport after a TLS change: buffers emptied, flushed flag cleared.
    void reset_transport() {
        read_buffer_.clear();
        message_.clear();
        flushed_ = false;
    }
    // Back to plain TCP after the login: buffers and flag stay as they are.
    void drop_tls() {
        channel_.drop_tls();
        read_buffer_.clear();
    }

private:
    // The result of a transport step: a failure breaks the connection, a cancellation does not.
    template <class T>
    std::expected<T, TdsError> checked(std::expected<T, TdsError> result) {
        if (!result && !is_cancelled(result.error())) mark_broken(result.error());
        return result;
    }
    std::expected<void, TdsError> usable() const;

    Channel channel_;
    ConnectionContext context_;
    std::optional<TdsError> broken_;
    bool unanswered_ = false;
    bool statement_completed_ = false;
    std::optional<std::uint8_t> open_bulk_message_;
    bool flushed_ = false;
    tds::ReceiveBuffer read_buffer_;
    tds::ReceiveBuffer message_;
    std::vector<std::uint8_t> write_buffer_;
    std::vector<std::uint8_t> chunk_;
};

}  // namespace quorvel::tds_client::client
