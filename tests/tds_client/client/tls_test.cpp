// TLS engine against an in-process OpenSSL server, both sides on memory buffers.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tds_client/client/test_pki.hpp"
#include "tds_client/client/tls.hpp"

namespace quorvel::tds_client::client {
namespace {

using testing::Pem;

// The server end of a handshake without sockets. Tests write client bytes into `in`, run an
// OpenSSL call on `ssl`, and collect the answer from `out` with drain(). Once set, both BIOs
// belong to `ssl`, so the destructor does not free them itself.
struct Server {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    Server(const Pem& leaf, int max_version) {
        ctx = SSL_CTX_new(TLS_server_method());
        // 0 leaves the highest protocol version at the library's default.
        if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
        BIO* cb = BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        // The parsed certificate does not refer to the BIO, so the BIO can go at once.
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The context has taken its own references, so these are dropped here.
        X509_free(cert);
        EVP_PKEY_free(key);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // Makes an empty input read as "try again" rather than end of file; otherwise a handshake
        // step without enough input would fail.
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~Server() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Takes everything waiting in `out`, or gives an empty vector when there is nothing.
    std::vector<std::uint8_t> drain() {
        std::vector<std::uint8_t> v(BIO_ctrl_pending(out));
        if (!v.empty()) BIO_read(out, v.data(), static_cast<int>(v.size()));
        return v;
    }
};

// Runs the handshake to its end; returns the client's error text, or "" on success.
std::string handshake(TlsSession& client, Server& server) {
    std::vector<std::uint8_t> flight;
    // Each round moves bytes once in each direction. The limit turns two sides that never finish
    // into a failure instead of an endless loop.
    for (int round = 0; round < 20; ++round) {
        auto step = client.handshake();
        flight.clear();
        client.take_outgoing(flight);
        if (!flight.empty()) BIO_write(server.in, flight.data(), static_cast<int>(flight.size()));
        // Tested after the client's bytes are delivered, so an alert from a failing client still
        // gets to the server.
        if (!step) return step.error();
        // The result is not looked at: a server that fails shows up through the alert it sends,
        // which the client meets in its next step.
        SSL_do_handshake(server.ssl);
        auto back = server.drain();
        client.feed(back);
        // The client being done is not enough, because the server may still answer its last
        // flight, as with TLS 1.3 session tickets. Another round then runs, so the handshake ends
        // with nothing left to deliver.
        if (*step == TlsSession::Progress::done && back.empty()) return "";
    }
    return "handshake did not finish";
}

// A null `ca` adds no root. With `trust_all`, certificate and host name checks are off and no SNI
// is sent.
TlsSettings trust(const Pem* ca, bool trust_all = false) {
    TlsSettings s;
    if (ca != nullptr) s.extra_roots.push_back(*certificate_from_pem(std::span(
        reinterpret_cast<const std::uint8_t*>(ca->cert.data()), ca->cert.size())));
    if (trust_all) {
        s.accept_invalid_certs = true;
        s.accept_invalid_hostnames = true;
        s.use_sni = false;
    }
    return s;
}

// A client with `settings` for `host` against `server`: the handshake succeeds when `error` is
// empty, and otherwise fails with a text holding it.
void expect_handshake(TlsSettings settings, std::string_view host, Server& server, std::string_view error) {
    auto client = TlsSession::create(std::move(settings), host);
    // A session that cannot be created fails the test here, apart from the handshake errors that
    // `error` describes. The ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(client.has_value()) << client.error();
    const std::string err = handshake(*client, server);
    if (error.empty()) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_NE(err.find(error), std::string::npos) << err;
    }
}

// Varies the leaf, the trusted root and the expected host, and checks both the outcome and the
// reason given for a refusal.
TEST(TlsSession, ValidationCases) {
    const Pem ca = testing::make_ca("quorvel test CA");
    const Pem good = testing::make_leaf(&ca, "db.test", {"db.test", "localhost"}, {"127.0.0.1"});
    // The refusal case connects to "other.test", which this certificate does name, so the missing
    // chain is what gets it refused.
    const Pem self_signed = testing::make_leaf(nullptr, "other", {"other.test"}, {});
    struct Case {
        const char* name;
        const Pem* leaf;
        const Pem* root;
        bool trust_all;
        const char* host;
        const char* error;  // substring of the expected error, "" = success
    };
    // The IP cases are checked against the certificate's IP entry, and their mismatch has its own
    // wording. The last case uses a host the certificate does not name, so it needs both the
    // certificate and the name check to be off.
    const Case cases[] = {
        {"ca and name match", &good, &ca, false, "db.test", ""},
        {"ca and ip match", &good, &ca, false, "127.0.0.1", ""},
        {"host name mismatch", &good, &ca, false, "wrong.test", "hostname mismatch"},
        {"ip mismatch", &good, &ca, false, "10.1.2.3", "IP address mismatch"},
        {"unknown ca", &good, nullptr, false, "db.test", "unable to get local issuer certificate"},
        {"self signed refused", &self_signed, &ca, false, "other.test", "self-signed certificate"},
        {"trust all accepts self signed", &self_signed, nullptr, true, "db.test", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An SSL object carries the state of one connection, so each case gets a new server.
        Server server(*c.leaf, 0);
        expect_handshake(trust(c.root, c.trust_all), c.host, server, c.error);
    }
}

// Sends one message each way after the handshake, moving the bytes between the two engines by
// hand.
TEST(TlsSession, ApplicationDataRoundTripAfterHandshake) {
    const Pem ca = testing::make_ca("ca");
    const Pem leaf = testing::make_leaf(&ca, "h", {"h.test"}, {});
    Server server(leaf, 0);
    auto client = TlsSession::create(trust(&ca), "h.test");
    ASSERT_TRUE(client.has_value());
    ASSERT_EQ(handshake(*client, server), "");
    const std::string msg = "LOGIN7 bytes";
    ASSERT_TRUE(client->write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())));
    std::vector<std::uint8_t> wire;
    client->take_outgoing(wire);
    EXPECT_EQ(std::string(wire.begin(), wire.end()).find(msg), std::string::npos);  // encrypted
    BIO_write(server.in, wire.data(), static_cast<int>(wire.size()));
    char buf[64];
    const int n = SSL_read(server.ssl, buf, sizeof buf);
    // SSL_read returns zero or less on failure. The clamp keeps a negative value from becoming a
    // huge length, and the comparison then fails on an empty string.
    ASSERT_EQ(std::string(buf, static_cast<std::size_t>(std::max(n, 0))), msg);

    const std::string reply = "reply";
    SSL_write(server.ssl, reply.data(), static_cast<int>(reply.size()));
    std::uint8_t out[64];
    // Having no data yet is a result of zero bytes, not an error, so a caller can tell it should
    // feed more.
    EXPECT_EQ(*client->read(out), 0u);  // nothing fed yet
    client->feed(server.drain());
    auto got = client->read(out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), *got), reply);
}

// Certificate and name checks are off, so they cannot be the cause; what is left to fail is the
// version, with the server offering at most TLS 1.1. Any error text will do.
TEST(TlsSession, RefusesServerCappedBelowTls12) {
    const Pem leaf = testing::make_leaf(nullptr, "h", {"h.test"}, {});
    Server server(leaf, TLS1_1_VERSION);
    auto client = TlsSession::create(trust(nullptr, true), "h.test");
    ASSERT_TRUE(client.has_value());
    EXPECT_NE(handshake(*client, server), "");
}

// The system's CAs come from OpenSSL's variables when set: a file, or a directory of hashed names.
TEST(TlsSession, TrustsTheCasTheOpenSslVariablesName) {
    // The leaf is signed by the first CA; the second stands for a trusted file that does not help.
    const Pem ca = testing::make_ca("variable CA");
    const Pem other = testing::make_ca("other CA");
    const Pem leaf = testing::make_leaf(&ca, "db.test", {"db.test"}, {});
    // The process id keeps test runs that share a temporary directory apart.
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("ca_variables_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "hashed");
    auto write = [](const std::filesystem::path& path, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when the function returns.
        std::ofstream(path, std::ios::binary) << text;
    };
    write(dir / "ca.pem", ca.cert);
    write(dir / "other.pem", other.cert);
    BIO* bio = BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    char hashed[16];
    // OpenSSL finds a CA in a directory by file name: the subject hash as 8 hex digits, then a dot
    // and a counter for equal hashes. That is 10 characters and a terminator, within the 16 bytes.
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    write(dir / "hashed" / hashed, ca.cert);

    struct Case {
        const char* name;
        std::string file;  // "" = unset
        std::string dir;
        const char* error;  // substring of the expected error, "" = success
    };
    const Case cases[] = {
        {"file naming the CA", (dir / "ca.pem").string(), "", ""},
        {"directory holding the CA", "", (dir / "hashed").string(), ""},
        {"file naming another CA", (dir / "other.pem").string(), "", "unable to get local issuer certificate"},
        {"file that does not exist", (dir / "missing.pem").string(), "", "unable to get local issuer certificate"},
        // Set variables are all that is trusted: the system's bundle does not hold this CA either.
        {"another file beside the directory", (dir / "other.pem").string(), (dir / "hashed").string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty entry removes the variable, since a variable set to an empty string is not the
        // same as an unset one. Both are set before the session is created and apply to the whole
        // process.
        if (c.file.empty()) ::unsetenv("SSL_CERT_FILE"); else ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
        if (c.dir.empty()) ::unsetenv("SSL_CERT_DIR"); else ::setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
        Server server(leaf, 0);
        // No extra root is passed, so the CA can be found only through the variables. In the last
        // case the file holds the wrong CA and the directory the right one, so success shows that
        // the directory is used as well.
        expect_handshake(trust(nullptr), "db.test", server, c.error);
    }
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir);
}

// Each parser accepts its own format and refuses the other's, so neither falls back to guessing.
// Bytes that are neither give an empty result.
TEST(Certificates, PemAndDerParsing) {
    const Pem ca = testing::make_ca("ca");
    const std::string der = testing::pem_to_der(ca.cert);
    // The span only borrows the string. The temporary in the last check works because it lives
    // until the end of that statement.
    auto as_bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_TRUE(certificate_from_pem(as_bytes(ca.cert)).has_value());
    EXPECT_TRUE(certificate_from_der(as_bytes(der)).has_value());
    EXPECT_FALSE(certificate_from_pem(as_bytes(der)).has_value());
    EXPECT_FALSE(certificate_from_der(as_bytes(ca.cert)).has_value());
    EXPECT_FALSE(certificate_from_pem(as_bytes(std::string("\xff\xfe not pem"))).has_value());
}

}  // namespace
}  // namespace quorvel::tds_client::client
