/*
 * Moves bytes between the caller and a TCP socket, encrypting and decrypting on the way once a TLS
 * session is installed. Without a session the public calls go straight to the raw ones; with one,
 * they pass plain bytes through it and exchange only ciphertext with the socket. start_tls drives
 * the handshake over the raw calls and installs the session at the end. With a cancellation token
 * the raw calls wait in short slices. TLS reads and writes share one scratch buffer, so they must
 * not overlap on the same channel.
 */
#include "tds_client/client/channel.hpp"

#include <format>

#include "tds_client/tds/codec/header.hpp"

namespace quorvel::tds_client::client {

namespace {

// One PRELOGIN packet carries at most this much of a TLS flight.
constexpr std::size_t kMaxPreloginChunk = tds::kMaxPacketSize - tds::kHeaderSize;

// With a cancellation token attached, a read waits in slices of this length and looks at the token
// between them (a read cut short by its slice loses no bytes).
constexpr std::chrono::milliseconds kCancelSlice{100};

// Serves both to build the cancel error and to recognise it, so both places must use this
// constant.
constexpr std::string_view kCancelledText = "the operation was cancelled";

// Asio cancels the operation when the limit runs out, and it then completes with
// operation_aborted, which the callers below have to interpret.
template <class Token>
auto bounded(std::chrono::milliseconds limit, Token token) {
    return asio::cancel_after(limit, std::move(token));
}

}  // namespace

std::chrono::milliseconds Channel::wait_limit() const {
    // A zero timeout means "no limit": a very long one keeps the code path the same.
    auto limit = io_timeout_.count() > 0 ? io_timeout_ : std::chrono::milliseconds(std::chrono::hours(24 * 365));
    // The deadline can only shorten the wait: with an I/O timeout of 30 s and 5 s left to the
    // deadline, the limit is about 5 s.
    if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                                std::chrono::steady_clock::now());
        // A deadline already past gives 1 ms instead of zero or a negative wait, so the operation
        // takes the normal path and times out almost at once unless it can finish immediately.
        limit = std::min(limit, std::max(left, std::chrono::milliseconds(1)));
    }
    return limit;
}

TdsError cancelled_error() { return TdsError::io(tds::IoKind::Other, std::string(kCancelledText)); }

TdsError aborted_error() { return TdsError::io(tds::IoKind::ConnectionAborted, "the operation was aborted"); }

// A cancel has no I/O kind of its own. It is told from other errors of kind Other by its exact
// text, so a wrapper that changes the text would hide it.
bool is_cancelled(const TdsError& error) {
    return error.kind() == TdsError::Kind::Io && error.io_kind() == tds::IoKind::Other && error.text() == kCancelledText;
}

TdsError io_error_from(std::error_code ec, bool timed_out) {
    // operation_aborted counts as a timeout because that is how an expired cancel_after limit
    // shows up. Sliced loops must therefore deal with that code before they call this function.
    if (timed_out || ec == asio::error::operation_aborted || ec == asio::error::timed_out)
        return TdsError::io(tds::IoKind::TimedOut, "timed out waiting for the server");
    if (ec == asio::error::eof) return TdsError::io(tds::IoKind::UnexpectedEof, "End of file");
    return TdsError::from_error_code(ec);
}

Channel::Channel(asio::ip::tcp::socket socket, std::chrono::milliseconds io_timeout)
    : socket_(std::move(socket)), io_timeout_(io_timeout) {}

// Both calls take an error code, so they do not throw, and a socket that is no longer connected is
// no obstacle. The shutdown has to come first, while the descriptor is still open.
void Channel::close() noexcept {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// Returns 0 for the end of the stream, while a timeout or a cancel is an error. The destination
// must not be empty, since a read into no space also completes with 0 bytes.
asio::awaitable<std::expected<std::size_t, TdsError>> Channel::raw_read_some(std::span<std::uint8_t> dest) {
    const auto limit = wait_limit();
    if (!cancellation_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(dest.data(), dest.size()),
                                                        bounded(limit, asio::as_tuple(asio::use_awaitable)));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected(io_error_from(ec, false));
        co_return n;
    }
    // Fixed once before the loop, so that all slices together use up a single limit: with 250 ms
    // the waits are about 100, 100 and 50 ms.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the first slice too, so a token that is already cancelled ends the read
        // even if bytes are ready.
        if (cancellation_->cancelled()) co_return std::unexpected(cancelled_error());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return std::unexpected(io_error_from(asio::error::timed_out, true));
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(dest.data(), dest.size()),
                                                        bounded(std::min(left, kCancelSlice),
                                                                asio::as_tuple(asio::use_awaitable)));
        if (ec == asio::error::operation_aborted) continue;  // the slice ended: look at the token again
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected(io_error_from(ec, false));
        co_return n;
    }
}

// Each pass gets a fresh limit from raw_read_some, so the I/O timeout bounds the silence between
// arrivals and only the deadline bounds the whole fill. On an error the number of bytes already
// taken is not reported, so the caller cannot resume.
asio::awaitable<std::expected<void, TdsError>> Channel::raw_read_exact(std::span<std::uint8_t> dest) {
    while (!dest.empty()) {
        auto n = co_await raw_read_some(dest);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(TdsError::io(tds::IoKind::UnexpectedEof, "End of file"));
        dest = dest.subspan(*n);
    }
    co_return std::expected<void, TdsError>{};
}

asio::awaitable<std::expected<void, TdsError>> Channel::raw_write_all(std::span<const std::uint8_t> bytes) {
    // Taken once, so it covers the whole write however many parts the socket accepts it in.
    const auto limit = wait_limit();
    if (!cancellation_) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                  bounded(limit, asio::as_tuple(asio::use_awaitable)));
        if (ec) co_return std::unexpected(io_error_from(ec, false));
        if (n != bytes.size()) co_return std::unexpected(TdsError::io(tds::IoKind::UnexpectedEof, "End of file"));
        co_return std::expected<void, TdsError>{};
    }
    // In slices, so that an abort (not a cancel: packets stay whole for that) ends a write the server
    // does not take; what a slice wrote is kept.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
        if (cancellation_->aborted()) co_return std::unexpected(aborted_error());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return std::unexpected(io_error_from(asio::error::timed_out, true));
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                  bounded(std::min(left, kCancelSlice),
                                                          asio::as_tuple(asio::use_awaitable)));
        // Advance before looking at the error, because a slice that ran out may have written a
        // part. If 1000 bytes were due and 600 went out, the next slice sends the last 400;
        // sending all 1000 again would corrupt the stream.
        bytes = bytes.subspan(std::min(n, bytes.size()));
        if (ec == asio::error::operation_aborted) continue;
        if (ec) co_return std::unexpected(io_error_from(ec, false));
        // Success without progress would otherwise keep the loop turning until the limit.
        if (n == 0 && !bytes.empty()) co_return std::unexpected(TdsError::io(tds::IoKind::UnexpectedEof, "End of file"));
    }
    co_return std::expected<void, TdsError>{};
}

asio::awaitable<std::expected<void, TdsError>> Channel::raw_write_all(std::span<const asio::const_buffer> pieces) {
    const auto limit = wait_limit();
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    if (!cancellation_) {
        auto [ec, n] = co_await asio::async_write(socket_, pieces, bounded(limit, asio::as_tuple(asio::use_awaitable)));
        if (ec) co_return std::unexpected(io_error_from(ec, false));
        if (n != total) co_return std::unexpected(TdsError::io(tds::IoKind::UnexpectedEof, "End of file"));
        co_return std::expected<void, TdsError>{};
    }
    // In slices, as for one piece: what a slice wrote is kept, the rest goes in the next.
    std::vector<asio::const_buffer> left(pieces.begin(), pieces.end());
    // Pieces before this index are fully written, and the one at it may be partly written. The
    // vector copies just the buffer descriptors, so the caller's bytes must stay alive until the
    // write ends.
    std::size_t first = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (first < left.size()) {
        if (cancellation_->aborted()) co_return std::unexpected(aborted_error());
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (wait.count() <= 0) co_return std::unexpected(io_error_from(asio::error::timed_out, true));
        const std::span<const asio::const_buffer> rest(left.data() + first, left.size() - first);
        auto [ec, n] = co_await asio::async_write(socket_, rest,
                                                  bounded(std::min(wait, kCancelSlice), asio::as_tuple(asio::use_awaitable)));
        // Remembered here because the loop below counts n down to 0.
        const bool none = n == 0;
        // Spreads the written count over the pieces. With pieces of 8 and 100 bytes and n = 50,
        // the first is used up and the second moves on by 42, leaving 58. Empty pieces are stepped
        // over afterwards, so that a trailing one cannot keep the outer loop alive.
        while (n > 0 && first < left.size()) {
            const std::size_t take = std::min(n, left[first].size());
            left[first] += take;
            n -= take;
            if (left[first].size() == 0) ++first;
        }
        while (first < left.size() && left[first].size() == 0) ++first;
        if (ec == asio::error::operation_aborted) continue;
        if (ec) co_return std::unexpected(io_error_from(ec, false));
        if (none && first < left.size()) co_return std::unexpected(TdsError::io(tds::IoKind::UnexpectedEof, "End of file"));
    }
    co_return std::expected<void, TdsError>{};
}

asio::awaitable<std::expected<std::size_t, TdsError>> Channel::read_some(std::span<std::uint8_t> dest) {
    if (!tls_) co_return co_await raw_read_some(dest);
    for (;;) {
        // The session is asked before the socket, since ciphertext fed earlier may still hold
        // plain bytes. Reading the socket first could wait for data the server has no reason to
        // send.
        auto got = tls_->read(dest);
        if (!got) co_return std::unexpected(TdsError::io(tds::IoKind::InvalidData, got.error()));
        // 0 from the session means that it needs more ciphertext, not that the stream has ended.
        if (*got > 0) co_return *got;
        scratch_.resize(16 * 1024);
        auto n = co_await raw_read_some(scratch_);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::size_t{0};
        tls_->feed(std::span(scratch_.data(), *n));
    }
}

asio::awaitable<std::expected<void, TdsError>> Channel::write_all(std::span<const std::uint8_t> bytes) {
    if (!tls_) co_return co_await raw_write_all(bytes);
    if (auto w = tls_->write(bytes); !w) co_return std::unexpected(TdsError::io(tds::IoKind::Other, w.error()));
    // The buffer may still hold ciphertext from a read, which must not go out again. Once the
    // records are taken from the session they exist only here, so a failed send cannot be picked
    // up later.
    scratch_.clear();
    tls_->take_outgoing(scratch_);
    co_return co_await raw_write_all(scratch_);
}

asio::awaitable<std::expected<void, TdsError>> Channel::write_all(std::span<const asio::const_buffer> pieces) {
    if (!tls_) co_return co_await raw_write_all(pieces);
    // Encrypted in runs of about kTlsRun plain bytes: a piece of its own per header would be a TLS
    // record of 8 bytes, and the whole write at once a ciphertext buffer of megabytes from the C
    // allocator. Each run stays below glibc's default mmap threshold.
    constexpr std::size_t kTlsRun = 64 * 1024;
    plain_.clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto* data = static_cast<const std::uint8_t*>(pieces[i].data());
        plain_.insert(plain_.end(), data, data + pieces[i].size());
        // A run is closed when it reaches kTlsRun or the pieces end, and never inside a piece, so
        // it can be longer than kTlsRun. With pieces of 4096 bytes, the sixteenth brings it to
        // 65536 and closes it.
        if (plain_.size() < kTlsRun && i + 1 < pieces.size()) continue;
        if (auto w = tls_->write(plain_); !w) co_return std::unexpected(TdsError::io(tds::IoKind::Other, w.error()));
        plain_.clear();
        scratch_.clear();
        tls_->take_outgoing(scratch_);
        if (auto r = co_await raw_write_all(std::span<const std::uint8_t>(scratch_)); !r) co_return r;
    }
    co_return std::expected<void, TdsError>{};
}

asio::awaitable<std::expected<void, TdsError>> Channel::send_prelogin_flight(std::span<const std::uint8_t> flight) {
    // Each flight of the TLS library becomes one PRELOGIN packet; a flight too long for one
    // packet continues in further packets, the last one marked end of message.
    std::vector<std::uint8_t> packet;
    while (!flight.empty()) {
        const std::size_t chunk = std::min(flight.size(), kMaxPreloginChunk);
        tds::PacketHeader header = tds::PacketHeader::pre_login(0);
        // For a flight one byte longer than kMaxPreloginChunk, the first pass sends a full chunk
        // marked normal, and the second sends the last byte marked end of message.
        header.status = chunk == flight.size() ? tds::PacketStatus::EndOfMessage : tds::PacketStatus::NormalMessage;
        packet.clear();
        if (auto h = tds::encode_packet_header_into(header, chunk, packet); !h)
            co_return std::unexpected(TdsError::io(tds::IoKind::InvalidInput, "Could not encode header."));
        packet.insert(packet.end(), flight.begin(), flight.begin() + static_cast<std::ptrdiff_t>(chunk));
        if (auto w = co_await raw_write_all(packet); !w) co_return w;
        flight = flight.subspan(chunk);
    }
    co_return std::expected<void, TdsError>{};
}

// Takes in one packet whatever its status says; start_tls calls again for as long as the session
// needs more.
asio::awaitable<std::expected<void, TdsError>> Channel::read_prelogin_packet(TlsSession& session) {
    std::uint8_t head[tds::kHeaderSize];
    if (auto r = co_await raw_read_exact(head); !r) co_return r;
    auto header = tds::decode_packet_header(head);
    if (!header) co_return std::unexpected(TdsError::io(tds::IoKind::Other, header.error().display()));
    if (header->type != tds::PacketType::PreLogin)
        co_return std::unexpected(TdsError::io(
            tds::IoKind::InvalidData,
            std::format("expected a PRELOGIN packet during the TLS handshake, got packet type {}",
                        static_cast<int>(header->type))));
    // Must come before the subtraction below: a length of 5 less an 8-byte header would wrap to a
    // huge payload size.
    if (header->length < tds::kHeaderSize)
        co_return std::unexpected(TdsError::io(
            tds::IoKind::InvalidData,
            std::format("PRELOGIN packet length {} is shorter than its header", header->length)));
    std::vector<std::uint8_t> payload(header->length - tds::kHeaderSize);
    if (auto r = co_await raw_read_exact(payload); !r) co_return r;
    session.feed(payload);
    co_return std::expected<void, TdsError>{};
}

asio::awaitable<std::expected<void, TdsError>> Channel::start_tls(TlsSession session) {
    std::vector<std::uint8_t> flight;
    for (;;) {
        auto step = session.handshake();
        flight.clear();
        session.take_outgoing(flight);
        // Sent before the step's result is looked at, so that the last flight goes out when the
        // handshake is done, and so does anything the session produced while failing, such as an
        // alert.
        if (!flight.empty()) {
            if (auto w = co_await send_prelogin_flight(flight); !w)
                co_return std::unexpected(TdsError::tls(w.error().text()));
        }
        if (!step) co_return std::unexpected(TdsError::tls(step.error()));
        if (*step == TlsSession::Progress::done) break;
        if (auto r = co_await read_prelogin_packet(session); !r)
            co_return std::unexpected(TdsError::tls(r.error().text()));
    }
    // Installed only now: the handshake itself uses the raw calls, and a failed one leaves the
    // channel without this session.
    tls_.emplace(std::move(session));
    co_return std::expected<void, TdsError>{};
}

}  // namespace quorvel::tds_client::client
