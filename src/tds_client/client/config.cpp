/*
 * Turns an ADO.NET style connection string into a TdsConfig, and answers questions about a
 * finished config: effective host, port, address and a printable form. The text is first split
 * into key/value pairs; then each setting is looked up under its accepted key spellings, converted
 * and written into one config object. Every conversion step returns std::expected, and the first
 * refusal ends the parse, so a caller gets either a complete config or an error, not a half-filled
 * one. Settings are read in a fixed order, so with several bad keys the one reported does not
 * depend on their order in the text.
 */
#include "tds_client/client/config.hpp"

#include <algorithm>
#include <cctype>
#include <format>
#include <initializer_list>
#include <limits>

#include "tds_client/client/ado_net.hpp"

namespace quorvel::tds_client::client {

// Any alternative other than the two tested here is reported as "default".
std::string_view trust_mode_name(const TrustConfig& trust) {
    if (std::holds_alternative<TrustAll>(trust)) return "trust_all";
    if (std::holds_alternative<TrustCaCertificate>(trust)) return "ca_certificate";
    return "default";
}

namespace {

using Refused = std::unexpected<ConfigRefusal>;

// The result of a key lookup. A null value means that no spelling was present; a key present with
// empty text still counts as found. The value points into the AdoPairs searched, so a Found must
// not outlive that map, while the key views the literal given by the caller.
struct Found {
    std::string_view key;
    const std::string* value = nullptr;
    explicit operator bool() const { return value != nullptr; }
};

// Precedence follows the order of the list, not the order in the connection string: with
// {"server", "data source"} and both present, "server" wins and the other is silently ignored.
Found first_of(const AdoPairs& pairs, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (auto it = pairs.find(std::string(key)); it != pairs.end()) return {key, &it->second};
    }
    return {};
}

// Pairs the typed error with a readable rule naming the key spelling that was found. Callers pass
// the key and the rule but not the refused value, so the value does not end up in the rule text.
Refused refuse(TdsError error, std::string_view key, std::string_view rule) {
    return Refused(ConfigRefusal{std::move(error), std::format("key `{}`: {}", key, rule)});
}

std::string_view parse_int_rule(tds::ParseIntKind kind) {
    switch (kind) {
        case tds::ParseIntKind::Empty: return "is empty";
        case tds::ParseIntKind::InvalidDigit: return "holds a character other than a decimal digit";
        case tds::ParseIntKind::PosOverflow: return "is too large";
    }
    // Reached for any kind the switch does not list, so the function returns text for every value.
    return "is no decimal number";
}

// Decimal with an optional leading '+', digits only, at most `max`.
std::expected<std::uint64_t, TdsError> parse_unsigned(std::string_view text, std::uint64_t max) {
    // Only one sign is dropped: "+5" gives 5, "+" alone counts as empty, and "++5" fails on the
    // second sign. Spaces are not trimmed, so " 5" is an invalid digit.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(TdsError::parse_int(tds::ParseIntKind::Empty));
    std::uint64_t value = 0;
    // All characters are checked before any arithmetic, so a long text with a stray letter is
    // reported as an invalid digit and not as an overflow.
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(TdsError::parse_int(tds::ParseIntKind::InvalidDigit));
    }
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit can neither pass max nor wrap. With max
        // 65535 and value 6553, digit 5 gives a limit of 6553 and passes, while digit 6 gives 6552
        // and is refused. The subtraction needs max to be at least 9, otherwise it would wrap.
        if (value > (max - digit) / 10) return std::unexpected(TdsError::parse_int(tds::ParseIntKind::PosOverflow));
        value = value * 10 + digit;
    }
    return value;
}

// The decimal number of a key; the rule names what it counts and its largest value.
std::expected<std::uint64_t, ConfigRefusal> parse_number(const Found& found, std::string_view what, std::uint64_t max) {
    auto v = parse_unsigned(*found.value, max);
    if (!v) {
        // A packet size of 5000000000 gives "key `packet size`: the packet size is too large (a
        // decimal number up to 4294967295)".
        return refuse(v.error(), found.key,
                      std::format("{} {} (a decimal number up to {})", what, parse_int_rule(v.error().parse_int_kind()), max));
    }
    return *v;
}

// Ignores case and surrounding whitespace, so " Yes " is true. Digits such as "1" and "0" are
// refused, as is a blank value.
std::expected<bool, TdsError> ado_bool(std::string_view value) {
    std::string v;
    // std::tolower is undefined for negative arguments other than EOF, which a plain char above
    // 127 can be; hence the cast to unsigned char.
    for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto b = v.find_first_not_of(" \t\r\n\f\v");
    const auto e = v.find_last_not_of(" \t\r\n\f\v");
    // A blank text has no first character to keep, and substr would throw on npos, so that case is
    // turned into an empty string, which then matches none of the words.
    v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    if (v == "true" || v == "yes") return true;
    if (v == "false" || v == "no") return false;
    return std::unexpected(TdsError::conversion("Connection string: Not a valid boolean"));
}

constexpr std::string_view kBooleanRule = "not a valid boolean (true, false, yes or no)";

// Splits `[tcp:]host[\instance][,port]`. The port is cut off at the comma first, then the instance
// at the backslash, so `tcp:db\dev,1500` gives host db, instance dev and port 1500. Without a
// server key the config is left as it is and the call succeeds. The `tcp:` prefix is matched in
// lower case only.
std::expected<void, ConfigRefusal> ado_server(const AdoPairs& pairs, TdsConfig& config) {
    const Found server = first_of(pairs, {"server", "data source"});
    if (!server) return {};
    std::string_view rest = *server.value;
    if (rest.starts_with("tcp:")) rest.remove_prefix(4);
    std::string_view host_part = rest;
    std::optional<std::string_view> port_part;
    if (auto comma = rest.find(','); comma != std::string_view::npos) {
        host_part = rest.substr(0, comma);
        port_part = rest.substr(comma + 1);
        if (port_part->find(',') != std::string_view::npos)
            return refuse(TdsError::conversion("Server value faulty."), server.key,
                          "more than one ',' (a host, then at most one port)");
    }
    // A comma with nothing after it still sets port_part, so "db," is refused as an empty port and
    // does not fall back to a default.
    if (port_part) {
        auto port = parse_unsigned(*port_part, std::numeric_limits<std::uint16_t>::max());
        if (!port) {
            return refuse(port.error(), server.key,
                          std::format("the port {} (a decimal number up to 65535)",
                                      parse_int_rule(port.error().parse_int_kind())));
        }
        config.port = static_cast<std::uint16_t>(*port);
    }
    std::string host;
    if (auto slash = host_part.find('\\'); slash != std::string_view::npos) {
        host = std::string(host_part.substr(0, slash));
        std::string_view after = host_part.substr(slash + 1);
        // Takes the text up to a second backslash, if there is one: `db\a\b` gives instance a, and
        // the rest is dropped.
        config.instance_name = std::string(after.substr(0, after.find('\\')));
    } else {
        host = std::string(host_part);
    }
    // Runs after the instance has been split off, so only the host is rewritten: `(local)\dev`
    // becomes host localhost, instance dev. The search resumes 9 characters on, the length of the
    // inserted "localhost".
    for (std::size_t at = host.find("(local)"); at != std::string::npos; at = host.find("(local)", at + 9))
        host.replace(at, 7, "localhost");
    config.host = std::move(host);
    return {};
}

// Picks the login method from three inputs. Integrated security with a user or a password gives a
// Windows login with those credentials; with neither it gives the integrated method. Without
// integrated security the result is a SQL Server login, even when no user is given; a missing user
// or password becomes an empty string.
std::expected<void, ConfigRefusal> ado_credentials(const AdoPairs& pairs, TdsConfig& config) {
    const Found user = first_of(pairs, {"uid", "username", "user", "user id"});
    const Found password = first_of(pairs, {"password", "pwd"});
    bool integrated = false;
    if (const Found flag = first_of(pairs, {"integratedsecurity", "integrated security"})) {
        std::string lower;
        for (char c : *flag.value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "sspi" is tested before the boolean parse because ado_bool would refuse it.
        if (lower == "sspi") {
            integrated = true;
        } else {
            auto b = ado_bool(*flag.value);
            if (!b) return refuse(b.error(), flag.key, std::format("{} nor sspi", kBooleanRule));
            integrated = *b;
        }
    }
    const std::string u = user ? *user.value : std::string();
    const std::string p = password ? *password.value : std::string();
    if (integrated) {
        config.auth = (user || password) ? AuthMethod::windows(u, p) : AuthMethod::integrated();
    } else {
        config.auth = AuthMethod::sql_server(u, p);
    }
    return {};
}

std::expected<std::chrono::milliseconds, ConfigRefusal> seconds_value(const Found& found) {
    // The cap keeps the product at 2,000,000,000 ms or less, which still fits a signed 32-bit
    // count.
    auto v = parse_number(found, "the number of seconds", 2'000'000);
    if (!v) return std::unexpected(v.error());
    return std::chrono::milliseconds(*v * 1000);
}

}  // namespace

// Same parse for callers that need only the typed error; the readable rule text is dropped.
std::expected<TdsConfig, TdsError> config_from_ado_string(std::string_view text) {
    auto config = parse_connection_string(text);
    if (!config) return std::unexpected(std::move(config.error().error));
    return std::move(*config);
}

std::expected<TdsConfig, ConfigRefusal> parse_connection_string(std::string_view text) {
    auto parsed = parse_ado_pairs(text);
    if (!parsed) {
        std::string_view reason = parsed.error();
        // The rule text goes without this 19-character prefix, while the TdsError below keeps the
        // full message.
        if (reason.starts_with("Connection string: ")) reason.remove_prefix(19);
        return Refused(ConfigRefusal{TdsError::conversion(parsed.error()), std::string(reason)});
    }
    const AdoPairs& pairs = *parsed;

    TdsConfig config;
    // Set before the keys are read, so a string without `encrypt` ends up with Off whatever a
    // fresh TdsConfig holds.
    config.encryption = EncryptionLevel::Off;
    if (auto r = ado_server(pairs, config); !r) return Refused(std::move(r.error()));
    if (auto r = ado_credentials(pairs, config); !r) return Refused(std::move(r.error()));
    if (auto v = first_of(pairs, {"database", "initial catalog", "databasename"})) config.database = *v.value;
    if (auto v = first_of(pairs, {"application name", "applicationname"})) config.application_name = *v.value;
    if (auto v = first_of(pairs, {"packet size", "packetsize", "packet_size"})) {
        auto size = parse_number(v, "the packet size", std::numeric_limits<std::uint32_t>::max());
        if (!size) return Refused(std::move(size.error()));
        config.packet_size = static_cast<std::uint32_t>(*size);
    }
    bool trust_all = false;
    if (auto v = first_of(pairs, {"trustservercertificate"})) {
        auto b = ado_bool(*v.value);
        if (!b) return refuse(b.error(), v.key, kBooleanRule);
        trust_all = *b;
        if (trust_all) config.trust = TrustAll{};
    }
    if (auto v = first_of(pairs, {"trustservercertificateca"})) {
        // Only a true trustservercertificate conflicts with a CA path; with "false" both keys may
        // appear. The test relies on trust_all having been read just above, and without it the CA
        // path would silently replace TrustAll.
        if (trust_all)
            return refuse(TdsError::conversion(
                              "Connection string: TrustServerCertificate and TrustServerCertificateCA exclude each other"),
                          v.key, "excludes trustservercertificate=true");
        set_trust_cert_ca(config, *v.value);
    }
    if (auto v = first_of(pairs, {"encrypt"})) {
        auto b = ado_bool(*v.value);
        if (b) {
            // "true" asks for Required, while "false" gives Off, which is a different level from
            // the NotSupported chosen below.
            config.encryption = *b ? EncryptionLevel::Required : EncryptionLevel::Off;
        } else if (*v.value == "DANGER_PLAINTEXT") {
            config.encryption = EncryptionLevel::NotSupported;
        } else {
            return refuse(b.error(), v.key, std::format("{} nor DANGER_PLAINTEXT", kBooleanRule));
        }
    }
    if (auto v = first_of(pairs, {"applicationintent"})) config.readonly = *v.value == "ReadOnly";
    if (auto v = first_of(pairs, {"connect timeout", "connection timeout", "timeout"})) {
        auto t = seconds_value(v);
        if (!t) return Refused(std::move(t.error()));
        config.timeouts.connect = *t;
    }
    if (auto v = first_of(pairs, {"command timeout"})) {
        auto t = seconds_value(v);
        if (!t) return Refused(std::move(t.error()));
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
