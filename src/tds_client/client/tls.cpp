#include "tds_client/client/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <format>
#include <limits>
#include <optional>

#include "support/ca_bundle.hpp"

namespace quorvel::tds_client::client {

void X509Deleter::operator()(void* cert) const noexcept { X509_free(static_cast<X509*>(cert)); }

namespace {

std::string drain_openssl_errors(std::string_view fallback) {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string(fallback) : text;
}

bool is_ip_literal(std::string_view host) {
    const std::string h(host);
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str());
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

// The system's CAs as support::system_ca_locations finds them, not the paths compiled into OpenSSL
// (the wheel's OpenSSL was built for another system's layout); those only when nothing was found. A
// location that does not load adds no CA, as with OpenSSL's defaults: validation then fails naming
// the unknown issuer. Returns what was looked for when there was nothing at all to load.
std::optional<std::string> load_system_cas(SSL_CTX* ctx) {
    const auto cas = support::system_ca_locations();
    if (cas.found()) {
        if (!cas.file.empty() && SSL_CTX_load_verify_file(ctx, cas.file.c_str()) != 1) ERR_clear_error();
        if (!cas.dir.empty() && SSL_CTX_load_verify_dir(ctx, cas.dir.c_str()) != 1) ERR_clear_error();
        return std::nullopt;
    }
    const std::array<std::string_view, 2> compiled_in = {X509_get_default_cert_file(), X509_get_default_cert_dir()};
    if (std::ranges::any_of(compiled_in, support::ca_path_exists)) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
        return std::nullopt;
    }
    std::vector<std::string_view> tried(support::kSystemCaBundles.begin(), support::kSystemCaBundles.end());
    tried.insert(tried.end(), compiled_in.begin(), compiled_in.end());
    return support::no_ca_certificates_found(tried);
}

// Verification results that mean no trusted CA vouched for the chain (as opposed to a bad name,
// date or signature).
bool untrusted_chain(long verify) {
    return verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

std::string_view version_name(int version) {
    switch (version) {
        case TLS1_VERSION: return "TLSv1";
        case TLS1_1_VERSION: return "TLSv1.1";
        case TLS1_2_VERSION: return "TLSv1.2";
        case TLS1_3_VERSION: return "TLSv1.3";
        default: return "an unknown version";
    }
}

// TLS 1.2 is what TDS 7.x needs and all it can carry: the handshake travels inside PRELOGIN packets
// and the login-only mode drops TLS right after LOGIN7, so the server must send nothing after its
// Finished. A TLS 1.3 server sends its session tickets there (Python's ssl does by default): framed as
// PRELOGIN they break both modes, bare they break the login-only one. SQL Server offers TLS 1.3 only
// with TDS 8.0 strict encryption, where TLS comes before any TDS packet.
constexpr int kLowest = TLS1_2_VERSION;
constexpr int kHighest = TLS1_2_VERSION;
constexpr std::string_view kSupported =
    "this client supports TLSv1.2 only (TLS inside TDS 7.x PRELOGIN; SQL Server offers TLSv1.3 only with TDS 8.0 "
    "strict encryption)";

// The host's OpenSSL configuration has set its MinProtocol, MaxProtocol and Protocol on the new
// context (with CipherString, Ciphersuites and the security level, which this client leaves as they
// are): the range is narrowed to ours, never widened.
std::expected<void, std::string> narrow_protocol_range(SSL_CTX* ctx) {
    const int configured_min = SSL_CTX_get_min_proto_version(ctx);  // 0: the library's lowest
    const int configured_max = SSL_CTX_get_max_proto_version(ctx);  // 0: the library's highest
    const int lowest = std::max(configured_min, kLowest);
    const int highest = configured_max == 0 ? kHighest : std::min(configured_max, kHighest);
    if (configured_min > kHighest)
        return std::unexpected(std::format("the OpenSSL configuration of this system requires {} or later (MinProtocol); {}",
                                           version_name(configured_min), kSupported));
    if (highest < lowest)
        return std::unexpected(std::format("the OpenSSL configuration of this system allows {} at most (MaxProtocol); {}",
                                           version_name(configured_max), kSupported));
    static_assert(kLowest == TLS1_2_VERSION && kHighest == TLS1_2_VERSION, "one version, the one checked here");
    if ((SSL_CTX_get_options(ctx) & SSL_OP_NO_TLSv1_2) != 0)
        return std::unexpected(
            std::format("the OpenSSL configuration of this system disables TLSv1.2 (Protocol); {}", kSupported));
    if (SSL_CTX_set_min_proto_version(ctx, lowest) != 1 || SSL_CTX_set_max_proto_version(ctx, highest) != 1)
        return std::unexpected(drain_openssl_errors("cannot set the TLS protocol versions"));
    return {};
}

}  // namespace

std::expected<Certificate, std::string> certificate_from_pem(std::span<const std::uint8_t> bytes) {
    ERR_clear_error();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected("certificate file too large");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  &BIO_free);
    if (!bio) return std::unexpected(drain_openssl_errors("cannot allocate BIO"));
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) return std::unexpected(drain_openssl_errors("no PEM certificate found"));
    return Certificate(cert);
}

std::expected<Certificate, std::string> certificate_from_der(std::span<const std::uint8_t> bytes) {
    ERR_clear_error();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return std::unexpected("certificate file too large");
    const unsigned char* p = bytes.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    if (cert == nullptr) return std::unexpected(drain_openssl_errors("invalid DER certificate"));
    return Certificate(cert);
}

struct TlsSession::State {
    SSL_CTX* ctx = nullptr;
    std::optional<std::string> no_cas;  // set when there was nothing to trust
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;  // owned by ssl
    BIO* wbio = nullptr;  // owned by ssl
    ~State() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

std::expected<TlsSession, std::string> TlsSession::create(TlsSettings settings, std::string_view host) {
    ERR_clear_error();
    auto st = std::make_unique<State>();
    st->ctx = SSL_CTX_new(TLS_client_method());
    if (st->ctx == nullptr) return std::unexpected(drain_openssl_errors("cannot create TLS context"));
    if (auto range = narrow_protocol_range(st->ctx); !range) return std::unexpected(std::move(range.error()));
    SSL_CTX_set_options(st->ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    if (settings.accept_invalid_certs) {
        SSL_CTX_set_verify(st->ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(st->ctx, SSL_VERIFY_PEER, nullptr);
        st->no_cas = load_system_cas(st->ctx);
        if (!settings.extra_roots.empty()) st->no_cas.reset();
        X509_STORE* store = SSL_CTX_get_cert_store(st->ctx);
        for (auto& root : settings.extra_roots) {
            if (X509_STORE_add_cert(store, static_cast<X509*>(root.get())) != 1)
                return std::unexpected(drain_openssl_errors("cannot add root certificate"));
        }
    }
    st->ssl = SSL_new(st->ctx);
    if (st->ssl == nullptr) return std::unexpected(drain_openssl_errors("cannot create TLS session"));
    st->rbio = BIO_new(BIO_s_mem());
    st->wbio = BIO_new(BIO_s_mem());
    if (st->rbio == nullptr || st->wbio == nullptr) {
        if (st->rbio) BIO_free(st->rbio);
        if (st->wbio) BIO_free(st->wbio);
        return std::unexpected(drain_openssl_errors("cannot allocate BIO"));
    }
    BIO_set_mem_eof_return(st->rbio, -1);  // empty input means "retry", not end of stream
    SSL_set_bio(st->ssl, st->rbio, st->wbio);
    SSL_set_connect_state(st->ssl);

    const std::string name(host);
    const bool ip = is_ip_literal(name);
    if (settings.use_sni && !ip && !name.empty()) {
        if (SSL_set_tlsext_host_name(st->ssl, name.c_str()) != 1)
            return std::unexpected(drain_openssl_errors("cannot set server name indication"));
    }
    if (!settings.accept_invalid_certs && !settings.accept_invalid_hostnames) {
        if (ip) {
            X509_VERIFY_PARAM* param = SSL_get0_param(st->ssl);
            if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
                return std::unexpected(drain_openssl_errors("cannot set expected IP address"));
        } else if (SSL_set1_host(st->ssl, name.c_str()) != 1) {
            return std::unexpected(drain_openssl_errors("cannot set expected host name"));
        }
    }
    return TlsSession(std::move(st));
}

std::expected<TlsSession::Progress, std::string> TlsSession::handshake() {
    if (done_) return Progress::done;
    ERR_clear_error();
    const int rc = SSL_do_handshake(state_->ssl);
    if (rc == 1) {
        done_ = true;
        return Progress::done;
    }
    const int err = SSL_get_error(state_->ssl, rc);
    if (err == SSL_ERROR_WANT_READ) return Progress::want_read;
    std::string text = drain_openssl_errors("TLS handshake failed");
    const long verify = SSL_get_verify_result(state_->ssl);
    if (verify != X509_V_OK) {
        text += " (";
        text += X509_verify_cert_error_string(verify);
        text += ")";
        if (state_->no_cas && untrusted_chain(verify)) {
            text += "; ";
            text += *state_->no_cas;
        }
    }
    return std::unexpected(std::move(text));
}

void TlsSession::feed(std::span<const std::uint8_t> ciphertext) {
    while (!ciphertext.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(ciphertext.size(), 1 << 20));
        const int n = BIO_write(state_->rbio, ciphertext.data(), chunk);
        if (n <= 0) return;  // memory BIO writes only fail on allocation failure
        ciphertext = ciphertext.subspan(static_cast<std::size_t>(n));
    }
}

std::size_t TlsSession::take_outgoing(std::vector<std::uint8_t>& out) {
    const std::size_t before = out.size();
    const auto pending = BIO_ctrl_pending(state_->wbio);
    if (pending == 0) return 0;
    out.resize(before + pending);
    const int n = BIO_read(state_->wbio, out.data() + before, static_cast<int>(pending));
    out.resize(before + static_cast<std::size_t>(n > 0 ? n : 0));
    return out.size() - before;
}

std::expected<void, std::string> TlsSession::write(std::span<const std::uint8_t> plain) {
    ERR_clear_error();
    while (!plain.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 20));
        const int n = SSL_write(state_->ssl, plain.data(), chunk);
        if (n <= 0) return std::unexpected(drain_openssl_errors("TLS write failed"));
        plain = plain.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, std::string> TlsSession::read(std::span<std::uint8_t> dest) {
    if (dest.empty()) return 0;
    ERR_clear_error();
    const int chunk = static_cast<int>(std::min<std::size_t>(dest.size(), 1 << 20));
    const int n = SSL_read(state_->ssl, dest.data(), chunk);
    if (n > 0) return static_cast<std::size_t>(n);
    const int err = SSL_get_error(state_->ssl, n);
    if (err == SSL_ERROR_WANT_READ) return 0;
    if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected("TLS session closed by the server");
    return std::unexpected(drain_openssl_errors("TLS read failed"));
}

}  // namespace quorvel::tds_client::client
