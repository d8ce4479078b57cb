// The packet layer of a connection against a scripted peer on a loopback socket.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "tds_client/client/connection.hpp"
#include "tds_client/client/token_stream.hpp"
#include "tds_client/client/loopback.hpp"

namespace quorvel::tds_client::client {
namespace {

using testing::make_packet;
using testing::read_packet;

// One packet as the peer saw it. The payload count leaves out the 8 header bytes.
struct Sent {
    std::uint8_t type, status, id;
    std::size_t payload;
};

// Blocks until a packet with the end-of-message bit (0x01 in the status byte) arrives, so call it
// only when a complete message is on its way.
std::vector<Sent> read_message(asio::ip::tcp::socket& s) {
    std::vector<Sent> out;
    for (;;) {
        auto p = read_packet(s);
        // Header bytes 0, 1 and 6 are the type, the status and the packet id.
        out.push_back({p[0], p[1], p[6], p.size() - 8});
        if (p[1] & 0x01) return out;
    }
}

// Gives a rising pattern that wraps after 0xFF: bytes(300, 1) runs from 1 to 255, then 0, 1 and
// on. Lost or swapped bytes show up in a comparison that a constant fill would pass.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0xAB) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Each packet carries at most the packet size less its 8-byte header. At 4096 that is 4088, so a
// payload of 8177 bytes goes out as 4088, 4088 and 1.
TEST(PacketLayer, MessagesAreCutAtPacketSizeMinusHeader) {
    struct Case {
        std::uint32_t packet_size;
        std::size_t payload;
        std::vector<std::size_t> expected;  // payload bytes per packet
    };
    // Exact multiples matter here: 1512 bytes at size 512 make three full packets with no empty
    // fourth, so the third has to carry the end bit. An empty payload sends no packet at all.
    const Case cases[] = {
        {4096, 4088, {4088}},
        {4096, 2 * 4088 + 1, {4088, 4088, 1}},
        {8192, 10000, {8184, 1816}},
        {512, 3 * 504, {504, 504, 504}},
        {8000, 2 * 7992, {7992, 7992}},
        {32767, 32759 + 5, {32759, 5}},
        {4096, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet_size);
        SCOPED_TRACE(c.payload);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        std::vector<Sent> got;
        std::thread peer([&, &server = server] {
            // With an empty payload nothing is sent, and a blocking read here would never return.
            if (!c.expected.empty()) got = read_message(server);
        });
        TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
        // Written straight into the context, so the test needs no login exchange to agree on a
        // size.
        conn.context().tokens.packet_size = c.packet_size;
        // next_packet_id hands out the current value and then advances it: the message goes out
        // with 7 and the counter ends at 8, even for the empty payload.
        conn.context().packet_id = 7;
        std::expected<void, TdsError> result;
        testing::run(io, [&]() -> asio::awaitable<void> {
            const auto payload = bytes(c.payload);
            auto header = tds::PacketHeader::batch(conn.context().next_packet_id());
            result = co_await conn.send_message(header, payload);
        });
        // The join comes before the assertions for two reasons: got is filled by that thread, and
        // a failed ASSERT returns from the test, which would destroy a still joinable thread and
        // terminate the process.
        peer.join();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, 0x01);
            // The packets of one message share a single id; it does not count up per packet.
            EXPECT_EQ(got[i].id, 7);
            EXPECT_EQ(got[i].payload, c.expected[i]);
            EXPECT_EQ(got[i].status, i + 1 == got.size() ? 0x01 : 0x00);
        }
        EXPECT_EQ(conn.context().packet_id, 8);
    }
}

// write_direct_packet takes a buffer that already starts with its header, so 8 bytes is the least
// it accepts.
TEST(PacketLayer, DirectPacketNeedsAWholeHeader) {
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
    std::expected<void, TdsError> short_result, exact_result;
    testing::run(io, [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> seven(7, 1);
        short_result = co_await conn.write_direct_packet(seven);
        const auto eight = make_packet(0x07, 0x01, 3, {});
        exact_result = co_await conn.write_direct_packet(eight);
    });
    ASSERT_FALSE(short_result.has_value());
    EXPECT_EQ(short_result.error().io_kind(), tds::IoKind::InvalidInput);
    EXPECT_EQ(short_result.error().text(), "direct TDS packet buffer is shorter than the packet header");
    ASSERT_TRUE(exact_result.has_value());
    // The first thing the peer reads is the 8-byte packet, which shows that none of the refused 7
    // bytes reached the socket.
    EXPECT_EQ(read_packet(server), make_packet(0x07, 0x01, 3, {}));
}

TEST(PacketLayer, RepliesAreReassembledFromAnySegmentation) {
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    // The packets are 308 and 13 bytes long, 321 in all, which the peer sends in 46 writes. As 308
    // is 44 times 7, both headers start on a write boundary and are split into 7 bytes and 1.
    auto first = make_packet(0x04, 0x00, 1, bytes(300, 1));
    auto last = make_packet(0x04, 0x01, 1, bytes(5, 9));
    std::vector<std::uint8_t> wire = first;
    wire.insert(wire.end(), last.begin(), last.end());
    std::thread peer([&, &server = server] {
        for (std::size_t i = 0; i < wire.size(); i += 7) {  // tiny segments, headers split too
            asio::write(server, asio::buffer(wire.data() + i, std::min<std::size_t>(7, wire.size() - i)));
            // The pause makes it likely that the reader sees the pieces one by one instead of
            // joined in the socket buffer.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
    std::vector<bool> more;
    testing::run(io, [&]() -> asio::awaitable<void> {
        // The third call must return false at once because the end bit has been seen; waiting for
        // another packet would run into the timeout.
        for (int i = 0; i < 3; ++i) {
            auto r = co_await conn.fill_message();
            more.push_back(r.has_value() && *r);
        }
    });
    peer.join();
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    auto expected = bytes(300, 1);
    auto tail = bytes(5, 9);
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The buffer holds both payloads joined, 305 bytes, with the headers removed.
    auto view = conn.message().view();
    EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), expected);
    EXPECT_TRUE(conn.flushed());
}

TEST(PacketLayer, UnreadRepliesAreDrainedBeforeTheNextRequest) {
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    std::thread peer([&, &server = server] {
        // A reply of three packets, of which only the last has the end bit, followed by a separate
        // reply holding 42.
        for (std::uint8_t st : {0x00, 0x00, 0x01}) asio::write(server, asio::buffer(make_packet(0x04, st, 1, {1, 2})));
        asio::write(server, asio::buffer(make_packet(0x04, 0x01, 2, {42})));
    });
    TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
    std::vector<std::uint8_t> after;
    testing::run(io, [&]() -> asio::awaitable<void> {
        (void)co_await conn.fill_message();  // read one packet, leave the rest
        // Reads the remaining two packets up to the end bit and drops what was buffered, so the
        // stream stands at the start of the next reply.
        EXPECT_TRUE((co_await conn.flush_unread_packets()).has_value());
        EXPECT_TRUE(conn.flushed());
        EXPECT_TRUE(conn.message().empty());
        // With the flag set, a drain reads nothing: the next reply is still there.
        EXPECT_TRUE((co_await conn.flush_unread_packets()).has_value());
        auto packet = co_await conn.next_packet();
        if (packet && *packet) after = (*packet)->payload;
    });
    peer.join();
    // Getting 42 shows that the drains stopped at the message boundary and did not swallow the
    // second reply.
    EXPECT_EQ(after, std::vector<std::uint8_t>{42});
}

TEST(PacketLayer, FailuresEndInErrorsNotHangs) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wire;
        bool close;
        // Other means here that the test does not check the exact kind, only that the error is an
        // Io one.
        tds::IoKind kind;
    };
    auto truncated = make_packet(0x04, 0x01, 1, bytes(20));
    // The header still announces 28 bytes but only 12 are sent: the header and 4 bytes of payload.
    truncated.resize(12);
    // In the last case the packet is whole but its status 0x00 promises more, so the close falls
    // inside a message though not inside a packet.
    const Case cases[] = {
        {"silent server", {}, false, tds::IoKind::TimedOut},
        {"closed mid packet", truncated, true, tds::IoKind::Other},
        {"closed between packets", make_packet(0x04, 0x00, 1, {1}), true, tds::IoKind::UnexpectedEof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        if (!c.wire.empty()) asio::write(server, asio::buffer(c.wire));
        if (c.close) server.close();
        // The short timeout keeps the silent case quick, since that case has to wait it out.
        TdsConnection conn(Channel(std::move(client), std::chrono::milliseconds(200)));
        std::expected<bool, TdsError> r = false;
        testing::run(io, [&]() -> asio::awaitable<void> {
            r = co_await conn.fill_message();
            // Needed for the case with one whole packet, where the first read succeeds and only
            // the second meets the close.
            if (r && *r) r = co_await conn.fill_message();
        });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), TdsError::Kind::Io) << r.error().display();
        if (c.kind != tds::IoKind::Other) {
            EXPECT_EQ(r.error().io_kind(), c.kind) << r.error().display();
        }
    }
}


// A transport failure breaks the connection for good: later operations fail at once, nothing more is
// written. A read that timed out loses nothing: the connection is only marked unanswered.
TEST(PacketLayer, AFailedTransportIsNeverUsedAgain) {
    struct Case {
        const char* name;
        bool close;
        bool broken;
        bool unanswered;
    };
    // A close breaks the connection. Silence until the timeout only marks it unanswered, as no
    // byte has been lost and both ends still agree on where they are in the stream.
    const Case cases[] = {
        {"peer closed", true, true, false},
        {"silent peer", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        if (c.close) server.close();
        TdsConnection conn(Channel(std::move(client), std::chrono::milliseconds(200)));
        std::expected<bool, TdsError> first = false;
        std::expected<void, TdsError> later;
        testing::run(io, [&]() -> asio::awaitable<void> {
            first = co_await conn.fill_message();
            // Sent in both cases after the failed read, to see whether the connection still takes
            // work. The header goes out as given, so its status stays 0x00; setting the end bit is
            // the work of send_message.
            later = co_await conn.send_framed_packet(tds::PacketHeader::batch(1), std::vector<std::uint8_t>{1, 2});
        });
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(conn.broken(), c.broken);
        EXPECT_EQ(conn.unanswered(), c.unanswered);
        if (c.broken) {
            ASSERT_FALSE(later.has_value());
            EXPECT_NE(later.error().text().find("the connection failed earlier"), std::string::npos)
                << later.error().display();
        } else {
            // still in step: the request goes out whole
            ASSERT_TRUE(later.has_value()) << later.error().display();
            EXPECT_EQ(testing::read_packet(server), make_packet(0x01, 0x00, 1, {1, 2}));
        }
    }
}

// What the token decoders see when the stream fails inside a reply: a clean close is the end of
// the wire, any other transport failure a broken pipe carrying its text.
TEST(TokenStream, TransportEndsInsideAReply) {
    struct Case {
        const char* name;
        bool close;
        tds::IoKind kind;
        const char* text;
    };
    // The timeout that fill_message reports as TimedOut reaches the token reader as BrokenPipe,
    // with the original text kept in the message.
    const Case cases[] = {
        {"closed after half a token", true, tds::IoKind::UnexpectedEof, "No more packets in the wire"},
        {"silent after half a token", false, tds::IoKind::BrokenPipe, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        asio::write(server, asio::buffer(make_packet(0x04, 0x00, 1, {0xFD, 0x00})));  // 2 of DONE's 13 bytes
        if (c.close) server.close();
        TdsConnection conn(Channel(std::move(client), std::chrono::milliseconds(200)));
        // Three layers to tell apart: the outer optional says the coroutine delivered a result,
        // the expected holds a failure, and the inner optional is either a token or the end of the
        // stream.
        std::optional<std::expected<std::optional<tds::ReceivedToken>, TdsError>> r;
        testing::run(io, [&]() -> asio::awaitable<void> {
            TokenStream tokens(conn);
            r = co_await tokens.next();
        });
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().kind(), TdsError::Kind::Io);
        EXPECT_EQ(r->error().io_kind(), c.kind) << r->error().display();
        EXPECT_NE(r->error().text().find(c.text), std::string::npos) << r->error().display();
    }
}


TEST(TokenStream, AnOutOfRangePacketSizeIsRefusedAndNotKept) {
    // One size below the accepted range and one above it.
    for (const char* size : {"100", "40000"}) {
        SCOPED_TRACE(size);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        // ENVCHANGE packet size: type 4, new value, old value "4096" (UTF-16 texts).
        std::vector<std::uint8_t> body = {4, static_cast<std::uint8_t>(std::strlen(size))};
        // The length byte before the text counts characters, not bytes: "100" has length 3 but
        // takes 6 bytes in UTF-16, low byte first.
        for (const char* c = size; *c; ++c) body.insert(body.end(), {static_cast<std::uint8_t>(*c), 0});
        body.push_back(4);
        for (char c : std::string("4096")) body.insert(body.end(), {static_cast<std::uint8_t>(c), 0});
        // The token length is 16 bits, low byte first. For "100" the body is 1 + 1 + 6 + 1 + 8 =
        // 17 bytes, so the high byte can stay 0.
        std::vector<std::uint8_t> token = {0xE3, static_cast<std::uint8_t>(body.size()), 0};
        token.insert(token.end(), body.begin(), body.end());
        asio::write(server, asio::buffer(make_packet(0x04, 0x01, 1, token)));
        TdsConnection conn(Channel(std::move(client), std::chrono::seconds(10)));
        std::optional<std::expected<std::optional<tds::ReceivedToken>, TdsError>> r;
        testing::run(io, [&]() -> asio::awaitable<void> {
            TokenStream tokens(conn);
            r = co_await tokens.next();
        });
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().kind(), TdsError::Kind::Protocol) << r->error().display();
        // The size in use must still be 4096, because send_message cuts later requests by it.
        EXPECT_EQ(conn.context().packet_size(), 4096u);
    }
}

}  // namespace
}  // namespace quorvel::tds_client::client
