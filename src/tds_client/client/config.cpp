#include "tds_client/client/config.hpp"

#include <algorithm>
#include <cctype>
#include <format>
#include <initializer_list>
#include <limits>

#include "tds_client/client/ado_net.hpp"

namespace quorvel::tds_client::client {

std::string_view trust_mode_name(const TrustConfig& trust) {
    if (std::holds_alternative<TrustAll>(trust)) return "trust_all";
    if (std::holds_alternative<TrustCaCertificate>(trust)) return "ca_certificate";
    return "default";
}

namespace {

const std::string* first_of(const AdoPairs& pairs, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (auto it = pairs.find(std::string(key)); it != pairs.end()) return &it->second;
    }
    return nullptr;
}

// Decimal with an optional leading '+', digits only, at most `max`.
std::expected<std::uint64_t, TdsError> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(TdsError::parse_int(tds::ParseIntKind::Empty));
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(TdsError::parse_int(tds::ParseIntKind::InvalidDigit));
    }
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::unexpected(TdsError::parse_int(tds::ParseIntKind::PosOverflow));
        value = value * 10 + digit;
    }
    return value;
}

std::expected<bool, TdsError> ado_bool(std::string_view value) {
    std::string v;
    for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto b = v.find_first_not_of(" \t\r\n\f\v");
    const auto e = v.find_last_not_of(" \t\r\n\f\v");
    v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    if (v == "true" || v == "yes") return true;
    if (v == "false" || v == "no") return false;
    return std::unexpected(TdsError::conversion("Connection string: Not a valid boolean"));
}

std::expected<void, TdsError> ado_server(const AdoPairs& pairs, TdsConfig& config) {
    const std::string* server = first_of(pairs, {"server", "data source"});
    if (server == nullptr) return {};
    std::string_view rest = *server;
    if (rest.starts_with("tcp:")) rest.remove_prefix(4);
    std::string_view host_part = rest;
    std::optional<std::string_view> port_part;
    if (auto comma = rest.find(','); comma != std::string_view::npos) {
        host_part = rest.substr(0, comma);
        port_part = rest.substr(comma + 1);
        if (port_part->find(',') != std::string_view::npos)
            return std::unexpected(TdsError::conversion("Server value faulty."));
    }
    if (port_part) {
        auto port = parse_unsigned(*port_part, std::numeric_limits<std::uint16_t>::max());
        if (!port) return std::unexpected(port.error());
        config.port = static_cast<std::uint16_t>(*port);
    }
    std::string host;
    if (auto slash = host_part.find('\\'); slash != std::string_view::npos) {
        host = std::string(host_part.substr(0, slash));
        std::string_view after = host_part.substr(slash + 1);
        config.instance_name = std::string(after.substr(0, after.find('\\')));
    } else {
        host = std::string(host_part);
    }
    for (std::size_t at = host.find("(local)"); at != std::string::npos; at = host.find("(local)", at + 9))
        host.replace(at, 7, "localhost");
    config.host = std::move(host);
    return {};
}

std::expected<void, TdsError> ado_credentials(const AdoPairs& pairs, TdsConfig& config) {
    const std::string* user = first_of(pairs, {"uid", "username", "user", "user id"});
    const std::string* password = first_of(pairs, {"password", "pwd"});
    bool integrated = false;
    if (const std::string* flag = first_of(pairs, {"integratedsecurity", "integrated security"})) {
        std::string lower;
        for (char c : *flag) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "sspi") {
            integrated = true;
        } else {
            auto b = ado_bool(*flag);
            if (!b) return std::unexpected(b.error());
            integrated = *b;
        }
    }
    const std::string u = user != nullptr ? *user : std::string();
    const std::string p = password != nullptr ? *password : std::string();
    if (integrated) {
        config.auth = (user != nullptr || password != nullptr) ? AuthMethod::windows(u, p) : AuthMethod::integrated();
    } else {
        config.auth = AuthMethod::sql_server(u, p);
    }
    return {};
}

std::expected<std::chrono::milliseconds, TdsError> seconds_value(const std::string& text) {
    auto v = parse_unsigned(text, 2'000'000);
    if (!v) return std::unexpected(v.error());
    return std::chrono::milliseconds(*v * 1000);
}

}  // namespace

std::expected<TdsConfig, TdsError> config_from_ado_string(std::string_view text) {
    auto parsed = parse_ado_pairs(text);
    if (!parsed) return std::unexpected(TdsError::conversion(parsed.error()));
    const AdoPairs& pairs = *parsed;

    TdsConfig config;
    config.encryption = EncryptionLevel::Off;
    if (auto r = ado_server(pairs, config); !r) return std::unexpected(r.error());
    if (auto r = ado_credentials(pairs, config); !r) return std::unexpected(r.error());
    if (auto* v = first_of(pairs, {"database", "initial catalog", "databasename"})) config.database = *v;
    if (auto* v = first_of(pairs, {"application name", "applicationname"})) config.application_name = *v;
    if (auto* v = first_of(pairs, {"packet size", "packetsize", "packet_size"})) {
        auto size = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
        if (!size) return std::unexpected(size.error());
        config.packet_size = static_cast<std::uint32_t>(*size);
    }
    bool trust_all = false;
    if (auto* v = first_of(pairs, {"trustservercertificate"})) {
        auto b = ado_bool(*v);
        if (!b) return std::unexpected(b.error());
        trust_all = *b;
        if (trust_all) config.trust = TrustAll{};
    }
    if (auto* v = first_of(pairs, {"trustservercertificateca"})) {
        if (trust_all)
            return std::unexpected(TdsError::conversion(
                "Connection string: TrustServerCertificate and TrustServerCertificateCA exclude each other"));
        set_trust_cert_ca(config, *v);
    }
    if (auto* v = first_of(pairs, {"encrypt"})) {
        auto b = ado_bool(*v);
        if (b) {
            config.encryption = *b ? EncryptionLevel::Required : EncryptionLevel::Off;
        } else if (*v == "DANGER_PLAINTEXT") {
            config.encryption = EncryptionLevel::NotSupported;
        } else {
            return std::unexpected(b.error());
        }
    }
    if (auto* v = first_of(pairs, {"applicationintent"})) config.readonly = *v == "ReadOnly";
    if (auto* v = first_of(pairs, {"connect timeout", "connection timeout", "timeout"})) {
        auto t = seconds_value(*v);
        if (!t) return std::unexpected(t.error());
        config.timeouts.connect = *t;
    }
    if (auto* v = first_of(pairs, {"command timeout"})) {
        auto t = seconds_value(*v);
        if (!t) return std::unexpected(t.error());
        config.timeouts.io = *t;
    }
    return config;
}

std::string config_host(const TdsConfig& config) {
    if (!config.host || *config.host == ".") return "localhost";
    return *config.host;
}

std::uint16_t config_port(const TdsConfig& config) {
    if (config.port) return *config.port;
    return config.instance_name ? 1434 : 1433;
}

std::string config_addr(const TdsConfig& config) {
    return std::format("{}:{}", config_host(config), config_port(config));
}

void set_trust_cert_ca(TdsConfig& config, std::string path) { config.trust = TrustCaCertificate{std::move(path)}; }

std::string config_debug(const TdsConfig& config) {
    auto opt = [](const std::optional<std::string>& v) { return v ? tds::debug_quote(*v) : std::string("None"); };
    std::string auth;
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, AuthMethod::SqlServer>)
                auth = std::format("SqlServer {{ user: {}, password: \"***\" }}", tds::debug_quote(a.user));
            else if constexpr (std::is_same_v<A, AuthMethod::Windows>)
                auth = std::format("Windows {{ user: {}, password: \"***\", domain: {} }}", tds::debug_quote(a.user),
                                   opt(a.domain));
            else if constexpr (std::is_same_v<A, AuthMethod::AadToken>)
                auth = "AADToken(\"***\")";
            else if constexpr (std::is_same_v<A, AuthMethod::Integrated>)
                auth = "Integrated";
            else
                auth = "None";
        },
        config.auth.value);
    return std::format(
        "TdsConfig {{ host: {}, port: {}, instance_name: {}, database: {}, application_name: {}, encryption: {}, "
        "trust: {}, auth: {}, readonly: {}, packet_size: {} }}",
        opt(config.host), config.port ? std::to_string(*config.port) : "None", opt(config.instance_name),
        opt(config.database), opt(config.application_name), tds::encryption_level_name(config.encryption),
        trust_mode_name(config.trust), auth, config.readonly,
        config.packet_size ? std::to_string(*config.packet_size) : "None");
}

}  // namespace quorvel::tds_client::client
