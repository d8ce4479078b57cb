// Named instances: the SQL Server Browser exchange against an in-process UDP responder.
#include <gtest/gtest.h>

#include <thread>

#include "tds_client/client/loopback.hpp"
#include "tds_client/client/net.hpp"

namespace quorvel::tds_client::client {
namespace {

TEST(Browser, ResponseParsing) {
    // Each instance is a run of name;value pairs closed by a double semicolon. Looking for
    // "sqlexpress" must skip the first record's 1433 and return 49172, and the name is matched
    // without regard to case.
    const std::string two = "ServerName;H;InstanceName;MSSQLSERVER;IsClustered;No;Version;16.0;tcp;1433;;"
                            "ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0;tcp;49172;np;x;;";
    EXPECT_EQ(parse_browser_response(two, "sqlexpress"), 49172);
    EXPECT_EQ(parse_browser_response(two, "MSSQLSERVER"), 1433);
    EXPECT_EQ(parse_browser_response(two, "OTHER"), std::nullopt);
    // A port that isn't a number gives no result, just like an unknown instance.
    EXPECT_EQ(parse_browser_response("ServerName;H;InstanceName;A;tcp;notaport;;", "A"), std::nullopt);
    EXPECT_EQ(parse_browser_response("garbage", "A"), std::nullopt);
}

// A one-shot UDP peer on a loopback port chosen by the system. The caller must join the thread
// before reading request_instance and before the object goes away: the thread uses its members,
// and destroying a joinable std::thread ends the process. The join waits until one request has
// arrived.
struct Responder {
    asio::io_context io;
    asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::string request_instance;
    std::thread thread;

    void answer(std::string text) {
        thread = std::thread([this, text] {
            std::vector<std::uint8_t> buf(1024);
            asio::ip::udp::endpoint from;
            const std::size_t n = socket.receive_from(asio::buffer(buf), from);
            // A request is 0x04, the instance name and one closing byte, so the name has n - 2
            // characters: 12 bytes for SQLEXPRESS give 10.
            if (n > 1 && buf[0] == 0x04) request_instance.assign(reinterpret_cast<char*>(buf.data() + 1), n - 2);
            if (text.empty()) return;  // silent
            // The reply starts with 0x05 and the text length as 16 bits, low byte first.
            std::vector<std::uint8_t> reply = {0x05, static_cast<std::uint8_t>(text.size()),
                                               static_cast<std::uint8_t>(text.size() >> 8)};
            reply.insert(reply.end(), text.begin(), text.end());
            socket.send_to(asio::buffer(reply), from);
        });
    }
    std::uint16_t port() const { return socket.local_endpoint().port(); }
};

TEST(Browser, AsksForTheInstanceAndUsesItsTcpPort) {
    // by address, and by a name the lookup gives the responder's address for
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Responder responder;
        responder.answer("ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0;tcp;50123;;");
        asio::io_context io;
        // The 0 is only a starting value, which the coroutine overwrites with its result.
        std::expected<std::uint16_t, TdsError> port = 0;
        testing::run(io, [&]() -> asio::awaitable<void> {
            port = co_await browser_instance_port(host, "SQLEXPRESS", std::chrono::seconds(5), responder.port());
        });
        // Joining first makes the thread's write to request_instance visible to the check below.
        responder.thread.join();
        ASSERT_TRUE(port.has_value()) << port.error().display();
        EXPECT_EQ(*port, 50123);
        EXPECT_EQ(responder.request_instance, "SQLEXPRESS");
    }
}

TEST(Browser, SilenceAndUnknownInstancesAreErrors) {
    struct Case {
        const char* reply;
        TdsError::Kind kind;
    };
    // An empty text makes the responder stay silent, so the 300 ms limit runs out and the error is
    // Io. The second peer answers at once but describes B when A was asked for, which is a
    // Protocol error.
    for (const Case& c : {Case{"", TdsError::Kind::Io}, Case{"ServerName;H;InstanceName;B;tcp;1;;", TdsError::Kind::Protocol}}) {
        Responder responder;
        responder.answer(c.reply);
        asio::io_context io;
        std::expected<std::uint16_t, TdsError> port = 0;
        testing::run(io, [&]() -> asio::awaitable<void> {
            port = co_await browser_instance_port("127.0.0.1", "A", std::chrono::milliseconds(300), responder.port());
        });
        responder.thread.join();
        ASSERT_FALSE(port.has_value());
        EXPECT_EQ(port.error().kind(), c.kind) << port.error().display();
    }
}

}  // namespace
}  // namespace quorvel::tds_client::client
