/*
 * Carries TDS messages over one channel as packets, and tracks the first error that broke the
 * connection, whether the current reply has been read to its end, and whether a statement
 * completed. A request is cut up by send_message and leaves through send_framed_packet, and
 * writing clears the end-of-reply flag so that the reading side expects a new reply. Replies
 * arrive through next_packet, which serves both fill_message, where payloads are kept, and
 * flush_unread_packets, where they are dropped. The send path reads nothing, so the rest of an
 * earlier reply has to be drained before the next request.
 */
#include "tds_client/client/connection.hpp"

#include "tds_client/client/observability/telemetry.hpp"
#include "tds_client/tds/codec/rpc_request.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"

namespace quorvel::tds_client::client {

TdsError TdsConnection::mark_broken(TdsError error) {
    // A close after a failed read, for example, leaves the read failure as the cause that usable()
    // reports.
    if (!broken_) broken_ = error;
    return error;
}

void TdsConnection::close() {
    mark_broken(TdsError::io(tds::IoKind::ConnectionAborted, "the connection was closed"));
    channel_.close();
}

std::expected<void, TdsError> TdsConnection::usable() const {
    // The kind is BrokenPipe whatever the first failure was; its own kind is kept only in broken_,
    // its text is repeated here.
    if (broken_) return std::unexpected(TdsError::io(tds::IoKind::BrokenPipe,
                                                     "the connection failed earlier: " + broken_->display()));
    return {};
}

void TdsConnection::note_done(std::uint16_t status) noexcept {
    constexpr std::uint16_t failed = tds::done_status::kError | tds::done_status::kSrvError | tds::done_status::kAttention;
    // The flag is only set here, so a failing statement later in the same batch does not undo an
    // earlier success.
    if ((status & failed) == 0) statement_completed_ = true;
}

std::expected<void, TdsError> TdsConnection::may_start() const {
    if (auto u = usable(); !u) return u;
    if (channel_.cancelled()) return std::unexpected(cancelled_error());
    return {};
}

asio::awaitable<std::expected<void, TdsError>> TdsConnection::send_message(tds::PacketHeader header,
                                                                           std::span<const std::uint8_t> payload) {
    // Cleared before the check below, so a refused request does not inherit the result of the one
    // before it.
    statement_completed_ = false;
    if (auto u = may_start(); !u) co_return u;
    flushed_ = false;
    // With a packet size of 4096 and the 8-byte header the limit is 4088, so a payload of 10,000
    // bytes goes out as 4088, 4088 and 1824. The comparison keeps the unsigned subtraction from
    // wrapping, and a limit of 0 would make the loop below run forever.
    const std::size_t limit = context_.tokens.packet_size > tds::kHeaderSize ? context_.tokens.packet_size - tds::kHeaderSize : 0;
    if (limit == 0 && !payload.empty())
        co_return std::unexpected(TdsError::protocol(
            std::format("packet size {} leaves no room for a payload", context_.tokens.packet_size)));
    while (!payload.empty()) {
        const std::size_t n = std::min(limit, payload.size());
        header.status = n == payload.size() ? tds::PacketStatus::EndOfMessage : tds::PacketStatus::NormalMessage;
        telemetry::sending_packet(n + tds::kHeaderSize);
        if (auto r = co_await send_framed_packet(header, payload.first(n)); !r) co_return r;
        payload = payload.subspan(n);
    }
    co_return co_await flush();
}

asio::awaitable<std::expected<void, TdsError>> TdsConnection::send_sql_batch(std::string text) {
    std::vector<std::uint8_t> payload;
    // The descriptor is read at encoding time, so the batch carries the value that the replies
    // decoded so far have left in the context.
    tds::encode_sql_batch(tds::SqlBatch{std::move(text), context_.tokens.transaction_descriptor}, payload);
    co_return co_await send_message(tds::PacketHeader::batch(context_.next_packet_id()), payload);
}

asio::awaitable<std::expected<void, TdsError>> TdsConnection::send_framed_packet(
    const tds::PacketHeader& header, std::span<const std::uint8_t> payload) {
    if (auto u = usable(); !u) co_return u;
    flushed_ = false;
    // A header that does not encode leaves the connection unbroken, since none of this packet has
    // reached the channel.
    if (auto h = tds::encode_packet_header_into(header, payload.size(), write_buffer_); !h)
        co_return std::unexpected(h.error());
    write_buffer_.insert(write_buffer_.end(), payload.begin(), payload.end());
    co_return co_await flush();
}

asio::awaitable<std::expected<void, TdsError>> TdsConnection::flush() {
    if (write_buffer_.empty()) co_return std::expected<void, TdsError>{};
    if (auto u = usable(); !u) co_return u;
    auto r = checked(co_await channel_.write_all(write_buffer_));
    // Cleared on failure too: part of the packet may already be on the wire, and sending it again
    // would put the stream out of step.
    write_buffer_.clear();
    co_return r;
}

asio::awaitable<std::expected<void, TdsError>> TdsConnection::write_direct_packet(
    std::span<const std::uint8_t> packet) {
    if (auto u = usable(); !u) co_return u;
    flushed_ = false;
    if (packet.size() < tds::kHeaderSize)
        co_return std::unexpected(
            TdsError::io(tds::IoKind::InvalidInput, "direct TDS packet buffer is shorter than the packet header"));
    auto r = checked(co_await channel_.write_all(packet));
    // By now checked() has stored the channel's own error as the cause; only the error handed to
    // the caller is reworded.
    if (!r && r.error().kind() == TdsError::Kind::Io && r.error().io_kind() == tds::IoKind::UnexpectedEof)
        co_return std::unexpected(
            TdsError::io(tds::IoKind::UnexpectedEof, "failed to write direct TDS packet bytes"));
    co_return r;
}

asio::awaitable<std::expected<void, TdsError>> TdsConnection::write_direct_packets(
    std::span<const asio::const_buffer> pieces) {
    if (auto u = usable(); !u) co_return u;
    flushed_ = false;
    auto r = checked(co_await channel_.write_all(pieces));
    if (!r && r.error().kind() == TdsError::Kind::Io && r.error().io_kind() == tds::IoKind::UnexpectedEof)
        co_return std::unexpected(
            TdsError::io(tds::IoKind::UnexpectedEof, "failed to write direct TDS packet bytes"));
    co_return r;
}

asio::awaitable<std::expected<std::optional<tds::Packet>, TdsError>> TdsConnection::next_packet() {
    if (auto u = usable(); !u) co_return std::unexpected(u.error());
    for (;;) {
        // Buffered bytes are tried first, because one read can bring several packets or only part
        // of one.
        auto packet = tds::PacketCodec::decode_packet(read_buffer_);
        if (!packet) co_return std::unexpected(mark_broken(packet.error()));
        if (*packet) {
            flushed_ = (*packet)->header.status == tds::PacketStatus::EndOfMessage ||
                       (*packet)->header.status == tds::PacketStatus::IgnoreEvent;
            co_return std::move(*packet);
        }
        chunk_.resize(kReadChunk);
        auto n = co_await channel_.read_some(chunk_);
        if (!n) {
            // A read that timed out or was cancelled consumed nothing; any other failure breaks the stream.
            if (n.error().kind() == TdsError::Kind::Io && n.error().io_kind() == tds::IoKind::TimedOut) {
                // The connection stays usable and a partial packet stays in read_buffer_, so a
                // later call continues from it.
                unanswered_ = true;
            } else if (!is_cancelled(n.error())) {
                mark_broken(n.error());
            }
            co_return std::unexpected(n.error());
        }
        unanswered_ = false;
        if (*n == 0) {
            // The peer closed the stream: whatever comes of the last bytes, nothing more will.
            auto last = tds::PacketCodec::decode_packet_eof(read_buffer_);
            // Broken even when a last packet is returned below, so the next call fails in usable()
            // and does not read again.
            mark_broken(last ? no_more_packets() : last.error());
            if (!last) co_return std::unexpected(last.error());
            if (*last) flushed_ = (*last)->header.status == tds::PacketStatus::EndOfMessage;
            co_return std::move(*last);
        }
        read_buffer_.append(std::span(chunk_.data(), *n));
    }
}

asio::awaitable<std::expected<bool, TdsError>> TdsConnection::fill_message() {
    if (flushed_) co_return false;
    auto packet = co_await next_packet();
    if (!packet) co_return std::unexpected(packet.error());
    if (!*packet) co_return std::unexpected(no_more_packets());
    // Only payloads are joined, so a token split across two packets lies in one piece for the
    // decoder.
    message_.append((*packet)->payload);
    co_return true;
}

asio::awaitable<std::expected<void, TdsError>> TdsConnection::flush_unread_packets() {
    message_.clear();
    // The flag starts out false, so calling this with no reply due waits on the channel.
    while (!flushed_) {
        auto packet = co_await next_packet();
        if (!packet) co_return std::unexpected(packet.error());
        // A clean end counts as drained here, but next_packet has marked the connection broken and
        // the next send will fail.
        if (!*packet) break;
        telemetry::flushing_unhandled_packet();
    }
    co_return std::expected<void, TdsError>{};
}

}  // namespace quorvel::tds_client::client
