#pragma once
// One open bulk load: COLMETADATA, ROW tokens and DONE in BulkLoad packets. Rows come as token
// rows, as finished raw payloads, or written in place by the caller's row encoder. Packets leave
// "framed" (through the packet codec) or "direct_packet" (no payload copy: the first packet's header
// written in place in front of its chunk of the buffer, the others' beside it, and all the full
// packets of an append in one write).
#include <asio.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>

#include "support/block_pool.hpp"
#include "tds_client/client/bulk_stats.hpp"
#include "tds_client/client/connection.hpp"
#include "tds_client/client/raw_row_buffer.hpp"
#include "tds_client/client/result.hpp"
#include "tds_client/tds/codec/column_data/token_row.hpp"

namespace quorvel::tds_client::client {

struct RawBulkRows {
    std::vector<std::uint8_t> payload;    // consecutive ROW tokens (0xD1 ...)
    std::vector<std::size_t> row_offsets;  // start of each ROW token; the first is 0
};

// Checks that `offsets` mark whole ROW tokens of `payload`.
std::expected<void, TdsError> validate_raw_bulk_rows(std::span<const std::uint8_t> payload,
                                                     std::span<const std::size_t> offsets);

// The ROW token offsets an in-place encoder returns: those of one range run to megabytes, so they
// come from the process's block pool.
using RowOffsets = std::vector<std::size_t, support::PooledAllocator<std::size_t>>;

// The end of the request buffer, lent to a row encoder for one call.
class RawRowWriter {
public:
    // `spare`: where the request keeps the last call's offsets vector, so a range's offsets reuse
    // its memory rather than fresh pages.
    explicit RawRowWriter(RawRowBuffer& buffer, RowOffsets* spare = nullptr)
        : buffer_(&buffer), spare_(spare) {}
    void put_u8(std::uint8_t v) { buffer_->push_back(v); }
    void put_u16_le(std::uint16_t v) { put_le(v, 2); }
    void put_u32_le(std::uint32_t v) { put_le(v, 4); }
    void put_u64_le(std::uint64_t v) { put_le(v, 8); }
    void put_slice(std::span<const std::uint8_t> bytes) { buffer_->append(bytes); }
    // Grows the buffer by n bytes, not initialised, and lends them to the encoder, which must write
    // every one of them (or fail, and the buffer is cut back).
    std::span<std::uint8_t> extend(std::size_t n) { return buffer_->grow(n); }
    // An empty vector for the encoder's row offsets, holding the capacity of earlier calls.
    RowOffsets offsets_vector() {
        if (spare_ == nullptr) return {};
        auto kept = std::exchange(*spare_, {});
        kept.clear();
        return kept;
    }

private:
    void put_le(std::uint64_t v, int width) {
        std::uint8_t* d = buffer_->grow(static_cast<std::size_t>(width)).data();
        for (int i = 0; i < width; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    RawRowBuffer* buffer_;
    RowOffsets* spare_;
};

// A row encoder: appends whole ROW tokens and returns their start offsets counted from its first
// byte; a failure (monostate) means the encoder has kept its own error for the caller.
using RowEncoder = std::function<std::expected<RowOffsets, std::monostate>(RawRowWriter&)>;

class BulkLoadRequest {
public:
    BulkLoadRequest(TdsConnection& connection, std::vector<tds::MetaDataColumn> columns, bool direct_packet,
                    std::uint8_t packet_id, std::vector<std::uint8_t> buffer, BulkLoadStats stats);

    asio::awaitable<std::expected<void, TdsError>> send_row(tds::TokenRow row);
    asio::awaitable<std::expected<std::uint64_t, TdsError>> append_raw_rows(RawBulkRows rows);
    // In place: on the encoder's own failure the buffer is cut back and the result is
    // BulkInput "direct raw row encoding failed"; the encoder keeps its error for the caller.
    asio::awaitable<std::expected<std::uint64_t, TdsError>> append_raw_rows(const RowEncoder& encoder);
    // The same for an encoder returning std::expected<V, E>, V RowOffsets or another vector of
    // offsets: its error lands in `slot` (replacing what the slot held).
    template <class F, class E>
    asio::awaitable<std::expected<std::uint64_t, TdsError>> append_raw_rows(F encoder, std::optional<E>& slot) {
        RowEncoder adapter = [&](RawRowWriter& writer) -> std::expected<RowOffsets, std::monostate> {
            auto offsets = encoder(writer);
            if (!offsets) {
                slot = std::move(offsets.error());
                return std::unexpected(std::monostate{});
            }
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*offsets)>, RowOffsets>) {
                return std::move(*offsets);
            } else {
                return RowOffsets(offsets->begin(), offsets->end());
            }
        };
        co_return co_await append_raw_rows(adapter);
    }
    // Sends DONE and the last packet, then reads the server's row counts.
    asio::awaitable<std::expected<ExecuteResult, TdsError>> finalize() &&;

    const BulkLoadStats& stats() const { return stats_; }
    const std::vector<tds::MetaDataColumn>& columns() const { return columns_; }
    std::size_t buffered_payload() const { return buffer_.size() - (direct_packet_ ? tds::kHeaderSize : 0); }

private:
    std::size_t payload_limit() const;
    asio::awaitable<std::expected<void, TdsError>> write_packets();
    asio::awaitable<std::expected<void, TdsError>> finish_packets();

    // First, so it ends last, after the buffer's block went back: while a load runs, the blocks
    // freed stay in the pool for the next ranges.
    support::DataMemoryUse memory_use_;
    BulkLoadStats stats_;
    std::vector<tds::MetaDataColumn> columns_;
    TdsConnection* connection_;
    RawRowBuffer buffer_;
    std::vector<std::uint8_t> scratch_;  // token rows and DONE are encoded here, then appended
    RowOffsets spare_offsets_;  // an in-place encoder's last offsets, lent to the next
    std::vector<std::array<std::uint8_t, tds::kHeaderSize>> headers_;  // of the packets one write sends
    std::vector<asio::const_buffer> pieces_;
    bool direct_packet_;
    std::uint8_t packet_id_;
};

}  // namespace quorvel::tds_client::client
