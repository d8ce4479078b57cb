#pragma once
// TLS client engine over OpenSSL memory BIOs. The engine never touches a socket: the
// connection feeds it received ciphertext and ships what it produced, which lets the
// handshake travel inside PRELOGIN packets and the session be dropped after the login.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tds_client::client {

struct X509Deleter { void operator()(void* cert) const noexcept; };
using Certificate = std::unique_ptr<void, X509Deleter>;  // an X509*

// Parses one certificate (or the first of a bundle) from PEM bytes; error = library text.
std::expected<Certificate, std::string> certificate_from_pem(std::span<const std::uint8_t> bytes);
std::expected<Certificate, std::string> certificate_from_der(std::span<const std::uint8_t> bytes);

struct TlsSettings {
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    bool use_sni = true;
    std::vector<Certificate> extra_roots;
};

inline constexpr std::string_view kTlsBackend = "openssl";

class TlsSession {
public:
    enum class Progress { done, want_read };

    // Builds a client session for `host` (a name or literal IP address) within the system's OpenSSL
    // configuration; fails when that allows no version this client speaks.
    static std::expected<TlsSession, std::string> create(TlsSettings settings, std::string_view host);

    TlsSession(TlsSession&&) noexcept;
    TlsSession& operator=(TlsSession&&) noexcept;
    ~TlsSession();

    // Advances the handshake; after every call the caller ships `take_outgoing()`.
    std::expected<Progress, std::string> handshake();
    [[nodiscard]] bool handshake_done() const noexcept { return done_; }

    void feed(std::span<const std::uint8_t> ciphertext);
    // Appends all pending ciphertext to `out`; returns the number of bytes appended.
    std::size_t take_outgoing(std::vector<std::uint8_t>& out);

    // Encrypts application data into the outgoing buffer.
    std::expected<void, std::string> write(std::span<const std::uint8_t> plain);
    // Decrypts into `dest`: >0 bytes, 0 = needs more ciphertext; error on alert/close.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> dest);

private:
    struct State;
    explicit TlsSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    bool done_ = false;
};

}  // namespace quorvel::tds_client::client
