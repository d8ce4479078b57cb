// The TLS handshake inside PRELOGIN packets, against an in-process OpenSSL server that frames
// its flights the way SQL Server does.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <thread>

#include "tds_client/client/channel.hpp"
#include "tds_client/client/loopback.hpp"
#include "tds_client/client/test_pki.hpp"

namespace quorvel::tds_client::client {
namespace {

using testing::make_packet;
using testing::Pem;
using testing::read_packet;

// Server side: reads PRELOGIN packets, answers with PRELOGIN packets (each written in small
// TCP segments), then echoes one TLS application record in reverse.
struct PreloginTlsPeer {
    // Whole packet sizes, including the 8-byte header. This list and the type list grow together,
    // one entry per packet read during the handshake.
    std::vector<std::size_t> client_packet_lengths;
    std::vector<std::uint8_t> client_packet_types;
    // Starts true and is only ever cleared, so one packet that cuts a TLS record leaves it false.
    bool all_client_packets_were_whole_records = true;
    std::string received;

    // Blocks on the socket, so it runs on its own thread beside the client. With `send_wrong_type`
    // the flights go out as packet type 0x04 instead of 0x12. A socket error is swallowed and ends
    // the exchange, so the thread can still be joined.
    void serve(asio::ip::tcp::socket& s, const Pem& leaf, bool send_wrong_type) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO* kb = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // An empty memory BIO now reports "try again" instead of end of file, so a handshake step
        // that runs out of input gives SSL_ERROR_WANT_READ.
        BIO_set_mem_eof_return(in, -1);
        // The SSL object takes ownership of both BIOs; SSL_free releases them.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        try {
            while (SSL_is_init_finished(ssl) == 0) {
                auto p = read_packet(s);
                client_packet_types.push_back(p[0]);
                client_packet_lengths.push_back(p.size());
                if (!whole_records(std::span(p).subspan(8))) all_client_packets_were_whole_records = false;
                // The TLS engine sees the payload alone, without the 8-byte packet header.
                BIO_write(in, p.data() + 8, static_cast<int>(p.size() - 8));
                const int rc = SSL_do_handshake(ssl);
                // Sized by what is waiting, so one read takes the whole flight, which then travels
                // in a single packet.
                std::vector<std::uint8_t> flight(BIO_ctrl_pending(out));
                if (!flight.empty()) BIO_read(out, flight.data(), static_cast<int>(flight.size()));
                if (!flight.empty()) {
                    auto packet = make_packet(send_wrong_type ? 0x04 : 0x12, 0x01, 0, flight);
                    // Pieces of 5 bytes are shorter than the 8-byte packet header, so the client
                    // may receive even the header in parts and has to reassemble it.
                    for (std::size_t i = 0; i < packet.size(); i += 5)
                        asio::write(s, asio::buffer(packet.data() + i, std::min<std::size_t>(5, packet.size() - i)));
                }
                // Checked after sending, so an alert produced by a failed step still reaches the
                // client. Waiting for more input is the normal case and continues the loop.
                if (rc <= 0 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
            }
            if (SSL_is_init_finished(ssl) != 0) {
                // Application data travels bare: read records until one decrypts.
                char plain[256];
                for (;;) {
                    std::uint8_t buf[512];
                    const std::size_t n = s.read_some(asio::buffer(buf));
                    BIO_write(in, buf, static_cast<int>(n));
                    // Zero or less here means the bytes so far do not complete a record with
                    // application data, so the loop feeds more. A record split over several reads
                    // is handled this way.
                    const int got = SSL_read(ssl, plain, sizeof plain);
                    if (got > 0) {
                        received.assign(plain, static_cast<std::size_t>(got));
                        break;
                    }
                }
                std::string reply(received.rbegin(), received.rend());
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                std::vector<std::uint8_t> rec(BIO_ctrl_pending(out));
                BIO_read(out, rec.data(), static_cast<int>(rec.size()));
                asio::write(s, asio::buffer(rec));
            }
        } catch (const std::exception&) {
        }
        // The context holds its own references to the certificate and key, so the ones taken at
        // parsing are released separately.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
    }

    // Walks the TLS records by their 5-byte headers, whose last two bytes give the body length in
    // big-endian order. With 00 02 there, a record takes 7 bytes: exactly 7 bytes pass, while 6 or
    // 8 fail. Empty data counts as whole.
    static bool whole_records(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            if (data.size() < 5) return false;
            const std::size_t len = (std::size_t{data[3]} << 8) | data[4];
            if (data.size() < 5 + len) return false;
            data = data.subspan(5 + len);
        }
        return true;
    }
};

// Makes `ca` an extra trusted root. The parse result is dereferenced unchecked, so `ca.cert` must
// be valid PEM.
TlsSettings trusting(const Pem& ca) {
    TlsSettings settings;
    settings.extra_roots.push_back(*certificate_from_pem(
        std::span(reinterpret_cast<const std::uint8_t*>(ca.cert.data()), ca.cert.size())));
    return settings;
}

// The full path: the handshake travels in PRELOGIN packets, then one message and its reversed echo
// travel as bare TLS records.
TEST(TlsInsidePrelogin, HandshakeThenBareRecords) {
    const Pem ca = testing::make_ca("ca");
    const Pem leaf = testing::make_leaf(&ca, "db.test", {"db.test"}, {});
    asio::io_context io;
    auto [client, server] = testing::socket_pair(io);
    PreloginTlsPeer peer;
    // The thread uses `server`, `peer` and `leaf` by reference, so they must live until the join.
    // The peer needs a thread of its own because both sides block while waiting for each other.
    std::thread t([&, &server = server] { peer.serve(server, leaf, false); });
    Channel channel(std::move(client), std::chrono::seconds(10));
    std::expected<void, TdsError> hs;
    std::string echoed;
    testing::run(io, [&]() -> asio::awaitable<void> {
        hs = co_await channel.start_tls(*TlsSession::create(trusting(ca), "db.test"));
        if (!hs) co_return;
        const std::string msg = "login seven";
        (void)co_await channel.write_all(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
        std::uint8_t buf[64];
        auto n = co_await channel.read_some(buf);
        if (n) echoed.assign(reinterpret_cast<char*>(buf), *n);
    });
    // The peer's fields are written on its thread without a lock; they may be read only after this
    // join.
    t.join();
    ASSERT_TRUE(hs.has_value()) << hs.error().display();
    EXPECT_TRUE(channel.tls_active());
    EXPECT_EQ(peer.received, "login seven");
    // The reversed text shows that the peer decrypted the message and encrypted an answer, not
    // that the same bytes came back.
    EXPECT_EQ(echoed, "neves nigol");
    // The client needs at least two packets: one opens the handshake and another finishes it after
    // the server's flight.
    ASSERT_GE(peer.client_packet_types.size(), 2u);
    for (auto type : peer.client_packet_types) EXPECT_EQ(type, 0x12);
    EXPECT_TRUE(peer.all_client_packets_were_whole_records);
    channel.drop_tls();
    EXPECT_FALSE(channel.tls_active());
}

// One failure comes from certificate checking and one from packet framing, yet both must surface
// as the Tls kind.
TEST(TlsInsidePrelogin, FailuresAreTlsErrors) {
    const Pem ca = testing::make_ca("ca");
    const Pem leaf = testing::make_leaf(&ca, "db.test", {"db.test"}, {});
    struct Case {
        // Labels the case in the output through SCOPED_TRACE.
        const char* name;
        const char* host;
        bool wrong_type;
        // Substring looked for in the error text.
        const char* text;
    };
    // Each row departs from the working setup in one thing: the host the client expects or the
    // packet type the peer sends.
    const Case cases[] = {
        {"host name mismatch", "other.test", false, "hostname mismatch"},
        {"non-PRELOGIN packet", "db.test", true, "expected a PRELOGIN packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [client, server] = testing::socket_pair(io);
        PreloginTlsPeer peer;
        std::thread t([&, &server = server] { peer.serve(server, leaf, c.wrong_type); });
        Channel channel(std::move(client), std::chrono::seconds(10));
        std::expected<void, TdsError> hs;
        testing::run(io, [&]() -> asio::awaitable<void> {
            hs = co_await channel.start_tls(*TlsSession::create(trusting(ca), c.host));
            // Closing makes a read that the peer is still blocked in fail, which ends serve;
            // without it the join below could wait forever.
            channel.close();
        });
        t.join();
        ASSERT_FALSE(hs.has_value());
        EXPECT_EQ(hs.error().kind(), TdsError::Kind::Tls);
        EXPECT_NE(hs.error().text().find(c.text), std::string::npos) << hs.error().display();
    }
}

}  // namespace
}  // namespace quorvel::tds_client::client
