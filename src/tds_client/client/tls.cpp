#include "tds_client/client/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>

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
// (the wheel's OpenSSL was built for another system's layout). A location that does not load adds no
// CA, as with OpenSSL's defaults: validation then fails naming the unknown issuer.
void load_system_cas(SSL_CTX* ctx) {
    const auto cas = support::system_ca_locations();
    if (!cas.found()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
        return;
    }
    if (!cas.file.empty() && SSL_CTX_load_verify_file(ctx, cas.file.c_str()) != 1) ERR_clear_error();
    if (!cas.dir.empty() && SSL_CTX_load_verify_dir(ctx, cas.dir.c_str()) != 1) ERR_clear_error();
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
    // TLS 1.2 is the floor. TDS 7.x servers carry the handshake inside PRELOGIN and expect no
    // post-handshake records, which TLS 1.3 session tickets would be; 1.2 is also the ceiling.
    SSL_CTX_set_min_proto_version(st->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(st->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(st->ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    if (settings.accept_invalid_certs) {
        SSL_CTX_set_verify(st->ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(st->ctx, SSL_VERIFY_PEER, nullptr);
        load_system_cas(st->ctx);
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
