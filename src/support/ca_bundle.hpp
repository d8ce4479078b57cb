#pragma once
// Where a TLS client finds the system's certificate authorities. The wheel carries its own OpenSSL
// and libcurl, whose compiled-in paths are those of the build system (Debian's); other distributions
// keep their bundle elsewhere, so the clients look it up here instead.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::support {

struct CaLocations {
    std::string file;  // a PEM bundle, or empty
    std::string dir;   // a directory of hashed certificates (OpenSSL's layout), or empty
    [[nodiscard]] bool found() const noexcept { return !file.empty() || !dir.empty(); }
};

// OpenSSL's own variables, read as OpenSSL reads them.
inline constexpr std::string_view kCaFileVariable = "SSL_CERT_FILE";
inline constexpr std::string_view kCaDirVariable = "SSL_CERT_DIR";

// The bundles of the common distributions, in the order they are tried.
inline constexpr std::array<std::string_view, 6> kSystemCaBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora (the file the above links to)
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch (the file its bundle links to)
    "/etc/ssl/cert.pem",                                  // Alpine, LibreSSL systems
};

// Either variable set (non-empty): the variables and nothing else, as OpenSSL takes them. Else the
// first of `bundles` that `exists`; else nothing (the caller keeps its library's defaults).
CaLocations choose_ca_locations(std::optional<std::string_view> file_variable,
                                std::optional<std::string_view> dir_variable,
                                std::span<const std::string_view> bundles,
                                const std::function<bool(std::string_view)>& exists);

// choose_ca_locations over this process's environment and file system (a bundle exists when it is,
// or links to, a regular file).
CaLocations system_ca_locations();

// Whether `path` exists, following links (a compiled-in CA file or directory of a TLS library).
bool ca_path_exists(std::string_view path);

// Why a peer could not be verified when nothing was found to trust: the variables were unset and
// none of `tried` (the bundles, then whatever the TLS library falls back on) exists. Names each path
// once, in order.
std::string no_ca_certificates_found(std::span<const std::string_view> tried);

}  // namespace quorvel::support
