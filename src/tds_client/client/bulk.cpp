/*
 * Prepares, fills and closes a bulk load. TdsClient reads the target's columns, sends INSERT BULK,
 * waits for the reply and returns a BulkLoadRequest whose buffer already holds the column
 * metadata. Rows are appended to that buffer, and write_packets sends the full packets while
 * holding back a tail. finalize adds DONE, sends the tail as the last packet and reads the
 * server's result. In direct mode the buffer's first bytes are room for a packet header, and every
 * step that measures or cuts the buffer must allow for them.
 */
#include "tds_client/client/bulk.hpp"

#include <format>
#include <limits>

#include "tds_client/client/client.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"
#include "tds_client/tds/codec/rpc_request.hpp"

namespace quorvel::tds_client::client {

namespace {

using Expected = std::expected<void, TdsError>;
using Clock = std::chrono::steady_clock;

// bulk_target_columns keeps just the columns that have this bit set in their flags.
constexpr std::uint16_t kUpdateableUnknown = 0x0008;

// A closing bracket inside the name is doubled so that it doesn't end the identifier: a]b becomes
// [a]]b].
std::string quote_identifier(std::string_view name) {
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    out += ']';
    return out;
}

// Reads a reply to its DONE token: a server error or a routing redirect fails it.
asio::awaitable<Expected> read_to_done(TdsConnection& connection) {
    // The outcome is decided at DONE, not at the first error, so the reply is read up to that
    // token. The first server error is the one kept, and it outranks a redirect.
    TokenStream tokens(connection);
    std::optional<tds::TokenError> error;
    std::optional<TdsError> routing;
    for (;;) {
        auto token = co_await tokens.next();
        if (!token) co_return std::unexpected(token.error());
        if (!*token) co_return std::unexpected(TdsError::protocol("Never got DONE token."));
        if (auto* e = (*token)->get_if<tds::TokenError>()) {
            if (!error) error = *e;
        } else if (auto* env = (*token)->get_if<tds::EnvChangeToken>()) {
            if (auto* r = env->get_if<tds::EnvChangeToken::Routing>()) routing = TdsError::routing(r->host, r->port);
        } else if ((*token)->get_if<tds::ReceivedToken::Done>() != nullptr) {
            if (error) co_return std::unexpected(TdsError::server(*error));
            if (routing) co_return std::unexpected(*routing);
            co_return Expected{};
        }
    }
}

}  // namespace

// Checks where rows start, not what they contain: a row's length and column values are not parsed.
// An empty batch is refused, so an encoder that produces no rows gets an error.
std::expected<void, TdsError> validate_raw_bulk_rows(std::span<const std::uint8_t> payload,
                                                     std::span<const std::size_t> offsets) {
    if (payload.empty()) return std::unexpected(TdsError::bulk_input("raw bulk rows payload cannot be empty"));
    if (offsets.empty()) return std::unexpected(TdsError::bulk_input("raw bulk row token offsets cannot be empty"));
    if (offsets[0] != 0) return std::unexpected(TdsError::bulk_input("raw bulk row token offsets must start at zero"));
    std::size_t current = 0;
    for (std::size_t i = 0;; ++i) {
        // The index is in range here: the first is zero in a non-empty payload, and later ones
        // passed the bounds check below before becoming `current`.
        if (payload[current] != 0xD1)
            return std::unexpected(TdsError::bulk_input("raw bulk row token offset must point to a TDS ROW token"));
        if (i + 1 == offsets.size()) break;
        const std::size_t next = offsets[i + 1];
        if (next >= payload.size())
            return std::unexpected(TdsError::bulk_input("raw bulk row token offset is out of bounds"));
        // With offsets 0, 40, 40 the third fails here, so no row can be counted twice.
        if (next <= current)
            return std::unexpected(TdsError::bulk_input("raw bulk row token offsets must be strictly increasing"));
        current = next;
    }
    return {};
}

BulkLoadRequest::BulkLoadRequest(TdsConnection& connection, std::vector<tds::MetaDataColumn> columns,
                                 bool direct_packet, std::uint8_t packet_id, std::vector<std::uint8_t> buffer,
                                 BulkLoadStats stats)
    : stats_(std::move(stats)),
      columns_(std::move(columns)),
      connection_(&connection),
      buffer_(buffer),
      direct_packet_(direct_packet),
      packet_id_(packet_id) {}

// With a packet size of 4096 and the 8-byte header this gives 4088. Zero tells write_packets that
// no payload fits, and avoids unsigned wrap-around.
std::size_t BulkLoadRequest::payload_limit() const {
    const std::uint32_t size = connection_->context().packet_size();
    return size > tds::kHeaderSize ? size - tds::kHeaderSize : 0;
}

asio::awaitable<Expected> BulkLoadRequest::write_packets() {
    // Packets go out whole or not at all: a cancel is honoured between appends, never inside one.
    if (auto ok = connection_->may_start(); !ok) co_return ok;
    const std::size_t limit = payload_limit();
    if (limit == 0) co_return std::unexpected(TdsError::protocol("packet size leaves no room for a payload"));
    if (!direct_packet_) {
        stats_.record_write_call(buffer_.size());
        std::size_t sent = 0;
        // The comparison is strict so that a non-empty buffer never drains fully: finish_packets
        // needs a tail to mark as the end of the message. With a limit of 4088, 10000 bytes send
        // two packets and keep 1824, while exactly 8176 send one and keep 4088.
        while (buffer_.size() - sent > limit) {
            auto header = tds::PacketHeader::bulk_load(packet_id_);
            if (auto r = co_await connection_->send_framed_packet(
                    header, buffer_.bytes().subspan(sent, limit));
                !r)
                co_return r;
            sent += limit;
            stats_.record_packet(limit, tds::kHeaderSize, false);
        }
        buffer_.erase_front(sent);
        stats_.buffered_bytes_after_last_write = buffer_.size();
        co_return Expected{};
    }
    // In direct mode the buffer is header room followed by payload, so the room is taken off
    // before sizes are compared.
    const std::size_t payload = buffer_.size() > tds::kHeaderSize ? buffer_.size() - tds::kHeaderSize : 0;
    stats_.record_write_call(payload);
    std::size_t offset = tds::kHeaderSize;
    std::size_t remaining = payload;
    bool sent = false;
    // Every full packet goes in one write: the first with its header in place, each later one's
    // header (whose place holds the packet before's last bytes) from a piece of its own.
    const std::size_t packets = remaining > limit ? (remaining - 1) / limit : 0;
    // Sized before the loop because pieces_ stores pointers into headers_; growing it later could
    // move the headers. Entry 0 stays unused, since the first header is written in the buffer.
    headers_.resize(packets);
    pieces_.clear();
    for (std::size_t k = 0; k < packets; ++k) {
        auto header = tds::PacketHeader::bulk_load(packet_id_);
        const std::span<std::uint8_t> at = k == 0 ? std::span<std::uint8_t>(buffer_.data(), tds::kHeaderSize)
                                                  : std::span<std::uint8_t>(headers_[k]);
        if (auto h = tds::encode_packet_header_checked(header, limit, at); !h) co_return std::unexpected(h.error());
        if (k == 0) {
            pieces_.emplace_back(buffer_.data(), tds::kHeaderSize + limit);
        } else {
            pieces_.emplace_back(headers_[k].data(), tds::kHeaderSize);
            pieces_.emplace_back(buffer_.data() + offset, limit);
        }
        offset += limit;
        remaining -= limit;
        sent = true;
    }
    if (sent) {
        // The pieces point into buffer_ and headers_, so neither may change until this write has
        // finished; the buffer is cut only afterwards.
        if (auto r = co_await connection_->write_direct_packets(pieces_); !r) co_return r;
        for (std::size_t k = 0; k < packets; ++k) stats_.record_packet(limit, tds::kHeaderSize, false);
        // Keep the unsent tail behind 8 bytes of room for its header.
        buffer_.erase_front(offset - tds::kHeaderSize);
    }
    stats_.buffered_bytes_after_last_write = remaining;
    co_return Expected{};
}

// The row is encoded into scratch_ first, so an encoding error leaves no partial row in the
// buffer. A row counts once write_packets succeeds, even if its bytes are still waiting in the
// tail.
asio::awaitable<Expected> BulkLoadRequest::send_row(tds::TokenRow row) {
    scratch_.clear();
    if (auto e = tds::encode_token_row(std::move(row), scratch_, columns_); !e) co_return std::unexpected(e.error());
    buffer_.append(scratch_);
    if (auto r = co_await write_packets(); !r) co_return r;
    stats_.add_rows(1);
    co_return Expected{};
}

asio::awaitable<std::expected<std::uint64_t, TdsError>> BulkLoadRequest::append_raw_rows(RawBulkRows rows) {
    // Checked before the append, so rejected input never reaches the buffer.
    if (auto v = validate_raw_bulk_rows(rows.payload, rows.row_offsets); !v) co_return std::unexpected(v.error());
    buffer_.append(rows.payload);
    if (auto r = co_await write_packets(); !r) co_return std::unexpected(r.error());
    stats_.add_rows(rows.row_offsets.size());
    co_return rows.row_offsets.size();
}

// The encoder writes directly behind the bytes already waiting, and `start` marks where to cut
// back if it fails or its offsets are invalid. The encoder is held by reference, so it must stay
// alive until this coroutine has run.
asio::awaitable<std::expected<std::uint64_t, TdsError>> BulkLoadRequest::append_raw_rows(const RowEncoder& encoder) {
    const std::size_t start = buffer_.size();
    RawRowWriter writer(buffer_, &spare_offsets_);
    auto offsets = encoder(writer);
    if (!offsets) {
        buffer_.truncate(start);
        co_return std::unexpected(TdsError::bulk_input("direct raw row encoding failed"));
    }
    const std::size_t rows = offsets->size();
    // The offsets count from the encoder's first byte, so they are checked against the part from
    // `start` on, not the whole buffer.
    auto valid = validate_raw_bulk_rows(buffer_.bytes().subspan(start), *offsets);
    // The vector goes back to the spare slot before the check result is looked at, so its memory
    // is kept for the next call even when the rows are rejected. That is why the row count was
    // read earlier.
    spare_offsets_ = std::move(*offsets);
    if (!valid) {
        buffer_.truncate(start);
        co_return std::unexpected(valid.error());
    }
    if (auto r = co_await write_packets(); !r) co_return std::unexpected(r.error());
    stats_.add_rows(rows);
    co_return rows;
}

// The steps run in a fixed order: append DONE, send the full packets, then send what is left with
// the end-of-message status. DONE makes the buffer non-empty and write_packets holds back a tail,
// so the last packet has a payload.
asio::awaitable<Expected> BulkLoadRequest::finish_packets() {
    scratch_.clear();
    tds::encode_done_token(tds::DoneToken{0, 0, 0}, scratch_);
    buffer_.append(scratch_);
    if (auto r = co_await write_packets(); !r) co_return r;
    tds::PacketHeader header = tds::PacketHeader::bulk_load(packet_id_);
    header.status = tds::PacketStatus::EndOfMessage;
    std::size_t final_payload = 0;
    if (!direct_packet_) {
        final_payload = buffer_.size();
        if (auto r = co_await connection_->send_framed_packet(header, buffer_.bytes()); !r) co_return r;
    } else {
        final_payload = buffer_.size() - tds::kHeaderSize;
        // The header goes into the room at the buffer's front, over any bytes left there from a
        // packet already sent.
        if (auto h = tds::encode_packet_header_checked(header, final_payload, buffer_.bytes()); !h)
            co_return std::unexpected(h.error());
        if (auto r = co_await connection_->write_direct_packet(buffer_.bytes()); !r) co_return r;
    }
    // Called once the last packet is written and before the flush, because from here on the
    // message is no longer open for an early end.
    connection_->end_bulk_message();
    buffer_.clear();
    stats_.record_packet(final_payload, tds::kHeaderSize, true);
    const auto flush_start = Clock::now();
    auto flushed = co_await connection_->flush();
    if (!flushed) {
        stats_.flush_failed(Clock::now() - flush_start, flushed.error());
        co_return flushed;
    }
    stats_.flush_completed(Clock::now() - flush_start);
    co_return Expected{};
}

// Takes the request as an rvalue because it can't be used again: the buffer is cleared, header
// room included. The reply is read only if sending worked. The recorded time covers both sending
// and waiting for the server.
asio::awaitable<std::expected<ExecuteResult, TdsError>> BulkLoadRequest::finalize() && {
    const auto start = Clock::now();
    auto sent = co_await finish_packets();
    std::expected<ExecuteResult, TdsError> result =
        sent ? co_await collect_execute_result(*connection_) : std::unexpected(sent.error());
    if (result) {
        stats_.request_completed(Clock::now() - start);
    } else {
        stats_.request_failed(Clock::now() - start, result.error());
    }
    co_return result;
}

// Asks for zero rows, so the reply brings column metadata without data. `table` goes into the
// statement unchanged, so a name like dbo.t works and any quoting is up to the caller.
asio::awaitable<std::expected<std::vector<tds::MetaDataColumn>, TdsError>> TdsClient::bulk_target_columns(
    std::string_view table) {
    TdsConnection& conn = *connection_;
    if (auto r = co_await conn.flush_unread_packets(); !r) co_return std::unexpected(r.error());
    if (auto r = co_await conn.send_sql_batch("SELECT TOP 0 * FROM " + std::string(table)); !r)
        co_return std::unexpected(r.error());
    TokenStream tokens(conn);
    std::shared_ptr<const tds::ColMetaDataToken> metadata;
    for (;;) {
        auto token = co_await tokens.next();
        if (!token) co_return std::unexpected(token.error());
        // The stream is read to its end, not just to the metadata, so that the connection is ready
        // for the next statement. Sharing ownership of the metadata keeps it alive after its token
        // is gone.
        if (!*token) break;
        if (auto* m = (*token)->get_if<std::shared_ptr<const tds::ColMetaDataToken>>()) metadata = *m;
    }
    if (!metadata) co_return std::unexpected(TdsError::protocol("expecting column metadata from query but not found"));
    std::vector<tds::MetaDataColumn> columns;
    for (const auto& c : metadata->columns) {
        if ((c.base.flags & kUpdateableUnknown) != 0) columns.push_back(c);
    }
    co_return columns;
}

// The columns must be in the order in which rows will carry their values, since the same list
// makes the statement, the metadata and the row encoding. The request keeps a pointer to the
// connection, which must outlive it.
asio::awaitable<std::expected<BulkLoadRequest, TdsError>> TdsClient::start_bulk_load(
    std::string_view table, std::vector<tds::MetaDataColumn> columns, bool direct_packet) {
    TdsConnection& conn = *connection_;
    if (auto r = co_await conn.flush_unread_packets(); !r) co_return std::unexpected(r.error());
    std::string statement = "INSERT BULK " + std::string(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto type = tds::column_sql_type_text(columns[i]);
        if (!type) co_return std::unexpected(type.error());
        if (i > 0) statement += ", ";
        // Two columns give text such as INSERT BULK dbo.t ([id] int, [qty] int).
        statement += quote_identifier(columns[i].col_name) + " " + *type;
    }
    statement += ")";
    if (auto r = co_await conn.send_sql_batch(std::move(statement)); !r) co_return std::unexpected(r.error());
    if (auto r = co_await read_to_done(conn); !r) co_return std::unexpected(r.error());
    const std::uint8_t packet_id = conn.context().next_packet_id();
    const std::uint32_t size = conn.context().packet_size();
    auto stats = BulkLoadStats::start(columns.size(), size > tds::kHeaderSize ? size - tds::kHeaderSize : 0,
                                      direct_packet);
    std::vector<std::uint8_t> buffer;
    // The room has to exist before the metadata is encoded, because the encoder writes behind what
    // the vector already holds.
    if (direct_packet) buffer.resize(tds::kHeaderSize, 0);
    if (auto e = tds::encode_col_metadata_token(columns, buffer); !e) co_return std::unexpected(e.error());
    // From here the server expects the BulkLoad message: until its last packet is written, ending
    // the load early takes an IGNORE|EOM packet (TdsClient::cancel).
    conn.begin_bulk_message(packet_id);
    co_return BulkLoadRequest(conn, std::move(columns), direct_packet, packet_id, std::move(buffer),
                              std::move(stats));
}

// `table` is a view used by both steps, so its text must stay valid until this coroutine finishes.
asio::awaitable<std::expected<BulkLoadRequest, TdsError>> TdsClient::bulk_insert(std::string_view table,
                                                                                 bool direct_packet) {
    auto columns = co_await bulk_target_columns(table);
    if (!columns) co_return std::unexpected(columns.error());
    co_return co_await start_bulk_load(table, std::move(*columns), direct_packet);
}

}  // namespace quorvel::tds_client::client
