#pragma once
// Everything the client needs to reach and log in to one SQL Server.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/cancellation.hpp"
#include "tds_client/tds/codec/login.hpp"
#include "tds_client/tds/codec/pre_login.hpp"
#include "tds_client/tds/error.hpp"

namespace quorvel::tds_client::client {

using tds::EncryptionLevel;
using tds::TdsError;

struct TrustAll {};
struct TrustDefault {};
struct TrustCaCertificate {
    std::string path;
};
using TrustConfig = std::variant<TrustDefault, TrustAll, TrustCaCertificate>;
std::string_view trust_mode_name(const TrustConfig& trust);  // "default", "trust_all", "ca_certificate"

using tds::AuthMethod;

// Limits that keep a silent or stalled server from hanging the caller. Zero disables one.
struct TdsTimeouts {
    // Name resolution, TCP connect, PRELOGIN, TLS and login together ("connect timeout").
    std::chrono::milliseconds connect{15'000};
    // Longest wait for the next bytes of a reply or for a write to drain ("command timeout").
    std::chrono::milliseconds io{300'000};
};

struct TdsConfig {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> instance_name;
    std::optional<std::string> database;
    std::optional<std::string> application_name;
    EncryptionLevel encryption = EncryptionLevel::Required;
    TrustConfig trust = TrustDefault{};
    AuthMethod auth = AuthMethod::none();
    bool readonly = false;
    std::optional<std::uint32_t> packet_size;
    TdsTimeouts timeouts;
    // Not read from a connection string: observed by every wait of the connect and of the client's
    // requests (see Channel), until the caller detaches it.
    std::optional<support::CancellationToken> cancellation;
};

std::expected<TdsConfig, TdsError> config_from_ado_string(std::string_view text);

// Why a connection string was refused: the error config_from_ado_string returns, and a reason that
// names the key and the rule it broke (or, for text that is no pair, the pair's position), never
// any part of a value.
struct ConfigRefusal {
    TdsError error;
    std::string reason;  // "key `encrypt`: not a valid boolean (true, false, yes or no) ..."
};
std::expected<TdsConfig, ConfigRefusal> parse_connection_string(std::string_view text);
std::string config_host(const TdsConfig& config);
std::uint16_t config_port(const TdsConfig& config);  // port, else 1434 with an instance, else 1433
std::string config_addr(const TdsConfig& config);     // "{host}:{port}"
void set_trust_cert_ca(TdsConfig& config, std::string path);

// A debug form with every secret replaced by "***".
std::string config_debug(const TdsConfig& config);

}  // namespace quorvel::tds_client::client
