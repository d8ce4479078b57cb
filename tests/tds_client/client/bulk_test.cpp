// Bulk-load packet cutting and raw-row checks against a loopback peer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/cancellation.hpp"

#include "tds_client/client/bulk.hpp"
#include "tds_client/client/loopback.hpp"

namespace quorvel::tds_client::client {
namespace {

using testing::read_packet;

// Bulk packets: framed and direct paths cut the same bytes into the same packets.
TEST(BulkPackets, PacketsGoOutOnlyWhenMoreThanOnePayloadIsBuffered) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
        std::vector<std::uint8_t> prefix = {0x81, 0, 0};  // stands in for COLMETADATA
        // In direct mode the buffer begins with 8 bytes reserved for the packet header; in framed
        // mode it holds payload alone. The reserved bytes don't count as buffered payload.
        std::vector<std::uint8_t> buffer = direct ? std::vector<std::uint8_t>(8, 0) : std::vector<std::uint8_t>{};
        buffer.insert(buffer.end(), prefix.begin(), prefix.end());
        // 4088 is the payload of a 4096-byte packet after its 8-byte header. The 255 reappears at
        // index 6 of each header below.
        BulkLoadRequest request(conn, {}, direct, 255, buffer, BulkLoadStats::start(0, 4088, direct));
        // Every byte distinct enough that a lost, repeated or overwritten chunk shows.
        std::vector<std::uint8_t> sent_payload = prefix;
        std::uint8_t next = 0;
        // Builds one row of n bytes and also appends it to sent_payload, the expected stream. The
        // counter runs on across calls, so the rows don't all start with the same bytes. The first
        // byte is then overwritten with 0xD1, the TDS ROW token, which the row check requires at
        // offset 0.
        auto row = [&](std::size_t n) {
            RawBulkRows r;
            for (std::size_t i = 0; i < n; ++i) r.payload.push_back(static_cast<std::uint8_t>(next++ % 251));
            r.payload[0] = 0xD1;
            r.row_offsets = {0};
            sent_payload.insert(sent_payload.end(), r.payload.begin(), r.payload.end());
            return r;
        };
        std::vector<std::vector<std::uint8_t>> packets;
        // The peer reads blockingly on its own thread while this one drives the io_context. It
        // expects exactly four packets, the number the three appends must release.
        std::thread peer([&, &server = server] {
            for (int i = 0; i < 4; ++i) packets.push_back(read_packet(server));
        });
        testing::run(io, [&]() -> asio::awaitable<void> {
            // The 3 prefix bytes and 4085 row bytes fill one payload exactly, yet nothing is sent:
            // a packet leaves only when at least one more byte waits behind it.
            EXPECT_TRUE((co_await request.append_raw_rows(row(4088 - 3))).has_value());  // exactly 4088 buffered
            EXPECT_EQ(request.stats().packet_count, 0u);
            EXPECT_TRUE((co_await request.append_raw_rows(row(1))).has_value());  // one byte more: one packet
            EXPECT_EQ(request.stats().packet_count, 1u);
            EXPECT_EQ(request.buffered_payload(), 1u);
            // One leftover byte plus 12264 makes 12265 buffered, which releases three packets and
            // again leaves one byte.
            EXPECT_TRUE((co_await request.append_raw_rows(row(3 * 4088))).has_value());  // three more packets
        });
        peer.join();
        ASSERT_EQ(packets.size(), 4u);
        for (const auto& p : packets) {
            // Type 0x07 is bulk load data. The status byte is 0 because none of these packets ends
            // the message, which stays open for more rows.
            EXPECT_EQ(p[0], 0x07);
            EXPECT_EQ(p[1], 0x00);
            EXPECT_EQ(p[6], 255);
            EXPECT_EQ(p.size(), 4096u);
        }
        std::vector<std::uint8_t> on_wire;
        for (const auto& p : packets) on_wire.insert(on_wire.end(), p.begin() + 8, p.end());
        sent_payload.resize(4 * 4088);  // the last byte stays buffered
        EXPECT_EQ(on_wire, sent_payload);
        EXPECT_EQ(request.stats().row_count, 3u);
        EXPECT_EQ(request.stats().packet_count, 4u);
        // Three appends were made and four packets left, so this figure does not count packets.
        EXPECT_EQ(request.stats().write_packets_call_count, 3u);
        // The peak is reached in the third append, before its packets go out: 1 + 12264 = 12265
        // bytes.
        EXPECT_EQ(request.stats().max_buffered_bytes_before_write, 1u + 3 * 4088);
        EXPECT_EQ(request.buffered_payload(), 1u);
    }
}

// Many full packets from one append leave in one write; a peer that reads late makes it a write in
// parts (with a cancellation token attached, parts of at most the cancel slice's wait), and every
// packet still arrives whole, in order, with its own header.
TEST(BulkPackets, ManyPacketsOfOneAppendArriveWholeWhenThePeerReadsLate) {
    for (bool sliced : {false, true}) {
        SCOPED_TRACE(sliced);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        // A small send buffer, together with the late reader, keeps the socket from taking the
        // whole payload at once.
        client.set_option(asio::socket_base::send_buffer_size(64 * 1024));
        TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
        // The token is never cancelled; attaching one is enough to select the sliced way of
        // writing.
        if (sliced) conn.channel().set_cancellation(support::CancellationToken{});
        std::vector<std::uint8_t> buffer(8, 0);
        BulkLoadRequest request(conn, {}, true, 255, buffer, BulkLoadStats::start(0, 4088, true));
        constexpr std::size_t kPackets = 1000;  // about 4 MiB: far past what the sockets buffer
        RawBulkRows rows;
        // The extra byte is what releases the thousandth packet, since a payload that is merely
        // full would be held back. As 4088 is not a multiple of 251, neighbouring packets start at
        // different values, so a swapped or repeated one shows.
        for (std::size_t i = 0; i < kPackets * 4088 + 1; ++i) rows.payload.push_back(static_cast<std::uint8_t>(i % 251));
        rows.payload[0] = 0xD1;
        rows.row_offsets = {0};
        std::vector<std::vector<std::uint8_t>> packets;
        std::thread peer([&, &server = server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(350));  // past the 100 ms slice
            for (std::size_t i = 0; i < kPackets; ++i) packets.push_back(read_packet(server));
        });
        std::expected<std::uint64_t, TdsError> added = 0;
        testing::run(io, [&]() -> asio::awaitable<void> { added = co_await request.append_raw_rows(rows); });
        // The join comes before the ASSERT lines, because returning early with the thread still
        // joinable would end the process.
        peer.join();
        ASSERT_TRUE(added.has_value()) << added.error().display();
        ASSERT_EQ(packets.size(), kPackets);
        std::vector<std::uint8_t> on_wire;
        for (const auto& p : packets) {
            ASSERT_EQ(p.size(), 4096u);
            EXPECT_EQ(p[0], 0x07);
            EXPECT_EQ(p[1], 0x00);
            EXPECT_EQ(p[6], 255);
            on_wire.insert(on_wire.end(), p.begin() + 8, p.end());
        }
        rows.payload.resize(kPackets * 4088);  // the last byte stays buffered
        EXPECT_EQ(on_wire, rows.payload);
        EXPECT_EQ(request.stats().packet_count, kPackets);
        EXPECT_EQ(request.buffered_payload(), 1u);
    }
}

TEST(RawRows, Validation) {
    std::vector<std::uint8_t> payload(10, 0);
    payload[0] = 0xD1;
    payload[5] = 0xD1;
    struct Case {
        std::vector<std::uint8_t> payload;
        std::vector<std::size_t> offsets;
        const char* error;
    };
    // The payload has ROW tokens at 0 and 5. Offset 5 alone is refused although it points to a
    // token, since bytes before the first row would belong to none. Offset 10 equals the size and
    // is already out of bounds, and offset 3 points at a zero byte.
    const Case cases[] = {
        {payload, {0, 5}, ""},
        {{}, {0}, "raw bulk rows payload cannot be empty"},
        {payload, {}, "raw bulk row token offsets cannot be empty"},
        {payload, {5}, "raw bulk row token offsets must start at zero"},
        {payload, {0, 5, 5}, "raw bulk row token offsets must be strictly increasing"},
        {payload, {0, 10}, "raw bulk row token offset is out of bounds"},
        {payload, {0, 3}, "raw bulk row token offset must point to a TDS ROW token"},
        {{0xD2, 1}, {0}, "raw bulk row token offset must point to a TDS ROW token"},
    };
    for (const auto& c : cases) {
        auto r = validate_raw_bulk_rows(c.payload, c.offsets);
        // An empty error text marks the case that must pass.
        if (*c.error == 0) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error().display(), std::string("BULK UPLOAD input failure: ") + c.error);
        }
    }
}

TEST(RawRows, FailedInPlaceEncoderLeavesTheBufferAsItWas) {
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
    // Three bytes are buffered from the start, which is the level the failed append must return
    // to. Neither append sends a packet, so no peer has to read.
    BulkLoadRequest request(conn, {}, false, 1, {0x81, 0, 0}, BulkLoadStats::start(0, 4088, false));
    std::optional<std::string> slot;
    std::expected<std::uint64_t, TdsError> failed = 0, empty = 0;
    testing::run(io, [&]() -> asio::awaitable<void> {
        // The encoder writes 5 bytes straight into the request's buffer before it fails, and these
        // must be taken back.
        failed = co_await request.append_raw_rows(
            [](RawRowWriter& w) -> std::expected<std::vector<std::size_t>, std::string> {
                w.put_u8(0xD1);
                w.put_u32_le(7);
                return std::unexpected("column 3 overflowed");
            },
            slot);
        // An encoder that succeeds but writes nothing is refused too, with the empty payload
        // reported ahead of the empty offsets.
        empty = co_await request.append_raw_rows(
            [](RawRowWriter&) -> std::expected<std::vector<std::size_t>, std::string> {
                return std::vector<std::size_t>{};
            },
            slot);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "BULK UPLOAD input failure: direct raw row encoding failed");
    // The encoder's own message goes to the slot and not into the TdsError, which carries only a
    // general text. The second append leaves the slot as it was.
    EXPECT_EQ(slot, "column 3 overflowed");
    EXPECT_EQ(request.buffered_payload(), 3u);
    ASSERT_FALSE(empty.has_value());
    // text() gives the bare message, without the "BULK UPLOAD input failure: " that display() puts
    // in front.
    EXPECT_EQ(empty.error().text(), "raw bulk rows payload cannot be empty");
    EXPECT_EQ(request.stats().row_count, 0u);
}

}  // namespace
}  // namespace quorvel::tds_client::client
