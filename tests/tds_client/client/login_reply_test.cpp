// Login and bulk-start replies against a scripted server: each case writes its token bytes by hand.
#include <gtest/gtest.h>

#include <thread>

#include "tds_client/client/bulk.hpp"
#include "tds_client/client/client.hpp"
#include "tds_client/client/loopback.hpp"

namespace quorvel::tds_client::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::make_packet;
using testing::read_packet;

// Appends the low byte first, the order the token fields use: 1500 (0x05DC) goes out as DC 05.
void u16(Bytes& b, std::uint16_t v) { b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); }
void u32(Bytes& b, std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
// Takes ASCII only, since a char becomes one code unit with a zero high byte. Text therefore takes
// twice its size() in bytes, while the length fields before names and messages count characters.
void utf16(Bytes& b, const std::string& ascii) { for (char c : ascii) u16(b, static_cast<std::uint8_t>(c)); }

// The length covers the body alone, without the type byte or the two length bytes. The cast keeps
// 16 bits, so a body must stay below 65536 bytes.
Bytes with_length(std::uint8_t type, const Bytes& body) {
    Bytes t = {type};
    u16(t, static_cast<std::uint16_t>(body.size()));
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

Bytes login_ack() {
    // The last 4 is the character count of the "Test" that follows and has to change with it.
    Bytes b = {1, 0x74, 0x00, 0x00, 0x04, 4};
    utf16(b, "Test");
    u32(b, 0x10000000);
    return with_length(0xAD, b);
}

// A DONE token has a fixed size and so no length field: type, status, current command and an
// eight-byte row count, 13 bytes in all. Status 0 marks it as final and without a count.
Bytes done() {
    Bytes b = {0xFD};
    u16(b, 0);
    u16(b, 0);
    for (int i = 0; i < 8; ++i) b.push_back(0);
    return b;
}

Bytes error(std::uint32_t number, const std::string& message) {
    Bytes b;
    u32(b, number);
    b.push_back(1);
    b.push_back(14);
    u16(b, static_cast<std::uint16_t>(message.size()));
    utf16(b, message);
    b.push_back(3);
    utf16(b, "srv");
    b.push_back(0);
    u32(b, 1);
    return with_length(0xAA, b);
}

Bytes routing(const std::string& host, std::uint16_t port) {
    // The inner value is built first because its byte length precedes it. For "alt" and 1500 that
    // is 1 + 2 + 2 + 6 = 11 bytes, although the host length inside it says 3, counting characters.
    // The closing u16 of 0 is an empty old value.
    Bytes value = {0};
    u16(value, port);
    u16(value, static_cast<std::uint16_t>(host.size()));
    utf16(value, host);
    Bytes b = {20};
    u16(b, static_cast<std::uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    u16(b, 0);
    return with_length(0xE3, b);
}

Bytes packet_size(const std::string& size) {
    // The new size comes first and the old one ("4096") second, both as decimal text behind a
    // one-byte character count.
    Bytes b = {4, static_cast<std::uint8_t>(size.size())};
    utf16(b, size);
    b.push_back(4);
    utf16(b, "4096");
    return with_length(0xE3, b);
}

// A PRELOGIN answer with ENCRYPTION = not supported (2) and a version option.
Bytes prelogin_answer() {
    // Offsets and lengths here are big-endian, unlike those of the token helpers. The option table
    // takes 5 + 5 + 1 = 11 bytes, so the version data starts at 0x0B and runs for 6, and the
    // encryption byte sits at 0x11. Adding an option shifts both offsets.
    Bytes b = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
               0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    return make_packet(0x04, 0x01, 1, b);
}

// Members are destroyed in reverse order, so io must stay declared before client. Holding the
// context by pointer keeps its address the same when an Outcome is moved, which the client's
// socket depends on.
struct Outcome {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();  // outlives the client
    std::expected<TdsClient, TdsError> client = std::unexpected(TdsError::protocol("not run"));
};

// Plays both ends of one login: a thread answers as the server while this thread runs the client's
// connect on the context. The tokens are joined into a single packet that ends the message.
Outcome login_against(std::vector<Bytes> tokens, bool close_after_login = false) {
    Outcome out;
    asio::io_context& io = *out.io;
    auto [client, server] = testing::socket_pair(io);
    std::thread peer([&, &server = server] {
        // An exception that left the thread function would terminate the whole test program. It is
        // dropped here, and the checks on the client's result show what went wrong.
        try {
            read_packet(server);  // PRELOGIN
            asio::write(server, asio::buffer(prelogin_answer()));
            read_packet(server);  // LOGIN7
            // Closing after LOGIN7 has been read means the client is already waiting for the login
            // reply when the connection ends.
            if (close_after_login) {
                server.close();
                return;
            }
            Bytes reply;
            for (const auto& t : tokens) reply.insert(reply.end(), t.begin(), t.end());
            asio::write(server, asio::buffer(make_packet(0x04, 0x01, 1, reply)));
        } catch (const std::exception&) {
        }
    });
    auto config = *config_from_ado_string("server=127.0.0.1;uid=u;pwd=p;encrypt=DANGER_PLAINTEXT;connect timeout=5");
    testing::run(io, [&]() -> asio::awaitable<void> {
        out.client = co_await TdsClient::connect(std::move(config), std::move(client));
    });
    // The thread uses server, tokens and other locals by reference, so it has to finish before
    // they go out of scope.
    peer.join();
    return out;
}

TEST(LoginReply, Cases) {
    struct Case {
        const char* name;
        std::vector<Bytes> tokens;
        const char* display;  // "" = success
    };
    const Case cases[] = {
        {"loginack and done", {login_ack(), done()}, ""},
        {"done without loginack", {done()}, "Protocol error: login reply ended without a LOGINACK token"},
        {"error wins over routing", {error(18456, "Login failed"), routing("alt", 1500), done()},
         "Token error: 'Login failed' on server srv executing  on line 1 (code: 18456, state: 1, class: 14)"},
        {"first of two errors", {error(1, "first"), error(2, "second"), done()}, "'first'"},
        {"routing", {login_ack(), routing("alt.host", 1500), done()},
         "Server requested a connection to an alternative address: `alt.host:1500`"},
        {"no done", {login_ack(), packet_size("8192")}, "Protocol error: Never got DONE token."},
        {"packet size out of range", {packet_size("100"), login_ack(), done()}, "outside 512..32767"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = login_against(c.tokens);
        if (*c.display == 0) {
            ASSERT_TRUE(out.client.has_value()) << out.client.error().display();
            // Pins the packet id that a successful login leaves for the next request.
            EXPECT_EQ(out.client->connection().context().packet_id, 2);
            continue;
        }
        ASSERT_FALSE(out.client.has_value());
        // A substring is enough, so a case may give just the telling part: 'first' fails if the
        // second error is the one reported.
        EXPECT_NE(out.client.error().display().find(c.display), std::string::npos) << out.client.error().display();
    }
}

TEST(LoginReply, PacketSizeFromTheServerApplies) {
    // The size arrives as text ahead of the LOGINACK and must end up as a number in the
    // connection's context.
    auto out = login_against({packet_size("8192"), login_ack(), done()});
    ASSERT_TRUE(out.client.has_value()) << out.client.error().display();
    EXPECT_EQ(out.client->connection().context().packet_size(), 8192u);
}

TEST(LoginReply, ServerClosingAfterLoginIsAnIoError) {
    // The token list is empty because the peer returns before it would build a reply.
    auto out = login_against({}, true);
    ASSERT_FALSE(out.client.has_value());
    EXPECT_EQ(out.client.error().kind(), TdsError::Kind::Io) << out.client.error().display();
}


TEST(PreloginAnswer, AServerThatNeverEndsItIsRefusedNotBuffered) {
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    std::thread peer([&, &server = server] {
        try {
            read_packet(server);  // PRELOGIN
            const Bytes filler(4000, 0);
            // Status 0x00 leaves the message open, so the client is offered 80,000 payload bytes
            // without an end. Once it has closed its side a write may throw, which ends the loop
            // through the catch.
            for (int i = 0; i < 20; ++i) asio::write(server, asio::buffer(make_packet(0x04, 0x00, 1, filler)));
            std::uint8_t b;
            // Holding the socket open makes the refusal the client's own decision, not a reaction
            // to the server hanging up.
            asio::read(server, asio::buffer(&b, 1));  // until the client gives up and closes
        } catch (const std::exception&) {
        }
    });
    auto config = *config_from_ado_string("server=127.0.0.1;uid=u;pwd=p;encrypt=DANGER_PLAINTEXT;connect timeout=5");
    std::expected<TdsClient, TdsError> result = std::unexpected(TdsError::protocol("not run"));
    testing::run(io, [&]() -> asio::awaitable<void> {
        result = co_await TdsClient::connect(std::move(config), std::move(client));
    });
    peer.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TdsError::Kind::Protocol) << result.error().display();
}


// COLMETADATA of int (INT4) columns: (name, flags).
Bytes int_columns(const std::vector<std::pair<std::string, std::uint16_t>>& columns) {
    Bytes b = {0x81};
    u16(b, static_cast<std::uint16_t>(columns.size()));
    for (const auto& [name, flags] : columns) {
        // Per column: user type, flags, type byte, name. INT4 has a fixed size, so no length
        // follows 0x38.
        u32(b, 0);
        u16(b, flags);
        b.push_back(0x38);
        b.push_back(static_cast<std::uint8_t>(name.size()));
        utf16(b, name);
    }
    return b;
}

// The SQL text of a SQL batch packet (ALL_HEADERS skipped; ASCII only).
std::string batch_text(const Bytes& packet) {
    // The packet header takes 8 bytes. The little-endian total after it counts its own four bytes
    // too, so a total of 22 puts the text at 30. The packet must hold at least 12 bytes. Widening
    // the top byte keeps the shift by 24 out of the sign bit of int.
    const std::size_t headers = packet[8] | (packet[9] << 8) | (packet[10] << 16) | (std::size_t{packet[11]} << 24);
    std::string text;
    for (std::size_t i = 8 + headers; i + 1 < packet.size(); i += 2) text += static_cast<char>(packet[i]);
    return text;
}

// Tokens joined into one reply.
Bytes concat(std::initializer_list<Bytes> tokens) {
    Bytes out;
    for (const auto& t : tokens) out.insert(out.end(), t.begin(), t.end());
    return out;
}

// The server's side of a plain login: PRELOGIN answered, LOGIN7 acknowledged.
void accept_login(asio::ip::tcp::socket& server) {
    // The order matters: the client sends LOGIN7 after it has the PRELOGIN answer. Exceptions pass
    // to the caller, which must catch them on its thread.
    read_packet(server);
    asio::write(server, asio::buffer(prelogin_answer()));
    read_packet(server);
    asio::write(server, asio::buffer(make_packet(0x04, 0x01, 1, concat({login_ack(), done()}))));
}

TEST(BulkStart, LastMetadataWinsUpdateableColumnsAreKeptAndAnErrorBeatsRouting) {
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    std::string probe, insert_bulk;
    std::thread peer([&, &server = server] {
        try {
            accept_login(server);
            probe = batch_text(read_packet(server));
            // Two column sets in one reply: "old" would qualify by its flags but is replaced by
            // the second set. There "b]x" has bit 0x0008, while "ident" (0x0010) and "calc"
            // (0x0020) lack it and are dropped.
            Bytes reply = concat({int_columns({{"old", 0x0008}}),
                                  int_columns({{"b]x", 0x0009}, {"ident", 0x0010}, {"calc", 0x0020}}), done()});
            asio::write(server, asio::buffer(make_packet(0x04, 0x01, 1, reply)));
            insert_bulk = batch_text(read_packet(server));
            Bytes refused = concat({error(4815, "refused"), routing("alt", 1500), done()});
            asio::write(server, asio::buffer(make_packet(0x04, 0x01, 1, refused)));
        } catch (const std::exception&) {
        }
    });
    auto config = *config_from_ado_string("server=127.0.0.1;uid=u;pwd=p;encrypt=DANGER_PLAINTEXT;connect timeout=5");
    std::vector<std::string> kept;
    std::optional<TdsError> start_error;
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto c = co_await TdsClient::connect(std::move(config), std::move(client));
        // An early return leaves kept and start_error empty, so the checks after the run fail
        // instead of reading a missing value.
        if (!c) co_return;
        auto columns = co_await c->bulk_target_columns("dbo.t");
        if (!columns) co_return;
        for (const auto& col : *columns) kept.push_back(col.col_name);
        auto request = co_await c->start_bulk_load("dbo.t", *columns, false);
        if (!request) start_error = request.error();
    });
    // The peer thread writes probe and insert_bulk, so they may be read only after this join.
    peer.join();
    EXPECT_EQ(probe, "SELECT TOP 0 * FROM dbo.t");
    EXPECT_EQ(kept, (std::vector<std::string>{"b]x"}));
    // A closing bracket inside a quoted name is doubled: b]x becomes [b]]x].
    EXPECT_EQ(insert_bulk, "INSERT BULK dbo.t ([b]]x] int)");
    ASSERT_TRUE(start_error.has_value());
    EXPECT_EQ(start_error->kind(), TdsError::Kind::Server) << start_error->display();
    EXPECT_NE(start_error->display().find("'refused'"), std::string::npos) << start_error->display();
}


// The row count is 64 bits wide, written as a low half and a zero high half.
Bytes done_kind(std::uint8_t type, std::uint16_t status, std::uint32_t rows) {
    Bytes b = {type};
    u16(b, status);
    u16(b, 0);
    u32(b, rows);
    u32(b, 0);
    return b;
}

TEST(ExecuteResult, RowCountsOfDoneTokensInOrderFinalDoneProcAddsNothing) {
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    std::thread peer([&, &server = server] {
        try {
            accept_login(server);
            read_packet(server);  // the RPC
            // Bit 0x0001 says more follows and 0x0010 marks the count as valid. The 4 is expected
            // although its DONEPROC (0xFE) lacks 0x0010; the 9 is left out because its DONEPROC
            // has no 0x0001 and is thus the final one. That leaves 3, 4, 2.
            Bytes reply = concat({done_kind(0xFF, 0x0011, 3), done_kind(0xFE, 0x0001, 4), done_kind(0xFE, 0x0000, 9),
                                  done_kind(0xFD, 0x0010, 2)});
            asio::write(server, asio::buffer(make_packet(0x04, 0x01, 1, reply)));
        } catch (const std::exception&) {
        }
    });
    auto config = *config_from_ado_string("server=127.0.0.1;uid=u;pwd=p;encrypt=DANGER_PLAINTEXT;connect timeout=5");
    // The outer optional stays empty if the connect fails, which tells "execute never ran" from
    // "execute returned an error".
    std::optional<std::expected<ExecuteResult, TdsError>> result;
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto c = co_await TdsClient::connect(std::move(config), std::move(client));
        if (!c) co_return;
        result = co_await c->execute("UPDATE t SET a = 1", {});
    });
    peer.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().display();
    EXPECT_EQ((*result)->row_counts, (std::vector<std::uint64_t>{3, 4, 2}));
}

}  // namespace
}  // namespace quorvel::tds_client::client
