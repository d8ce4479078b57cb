/*
 * Picks the CA file and directory a TLS client loads, and words the error for when there are none.
 * The choice itself rests only on its arguments, the file check included; system_ca_locations
 * feeds it the real environment and file system.
 */
#include "support/ca_bundle.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvel::support {

namespace {

std::optional<std::string_view> variable(std::string_view name) {
    // secure_getenv, as OpenSSL does: a set-user-ID process ignores the caller's environment.
    const char* value = ::secure_getenv(std::string(name).c_str());
    // An empty value counts as unset. The view returned points into the environment itself, so it
    // must be copied before the variable changes.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

}  // namespace

CaLocations choose_ca_locations(std::optional<std::string_view> file_variable,
                                std::optional<std::string_view> dir_variable,
                                std::span<const std::string_view> bundles,
                                const std::function<bool(std::string_view)>& exists) {
    const bool file_set = file_variable && !file_variable->empty();
    const bool dir_set = dir_variable && !dir_variable->empty();
    // One variable is enough to skip the bundles: with only the directory set, file comes back
    // empty.
    if (file_set || dir_set) {
        return {file_set ? std::string(*file_variable) : std::string(),
                dir_set ? std::string(*dir_variable) : std::string()};
    }
    for (const auto bundle : bundles) {
        if (exists(bundle)) return {std::string(bundle), {}};
    }
    return {};
}

CaLocations system_ca_locations() {
    return choose_ca_locations(variable(kCaFileVariable), variable(kCaDirVariable), kSystemCaBundles,
                               [](std::string_view path) {
                                   // With an error_code a failed lookup yields false instead of
                                   // throwing, so the search moves on to the next bundle.
                                   std::error_code ec;
                                   return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
                               });
}

bool ca_path_exists(std::string_view path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(std::filesystem::path(path), ec);
}

std::string no_ca_certificates_found(std::span<const std::string_view> tried) {
    std::string text = "no CA certificates found: ";
    text += kCaFileVariable;
    text += " and ";
    text += kCaDirVariable;
    text += " are unset";
    std::vector<std::string_view> named;
    for (const auto path : tried) {
        // Empty paths are dropped and repeats keep their first place: a, b, a is named as "a, b".
        if (!path.empty() && std::ranges::find(named, path) == named.end()) named.push_back(path);
    }
    if (named.empty()) return text;
    text += " and none of ";
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i > 0) text += ", ";
        text += named[i];
    }
    text += " exists";
    return text;
}

}  // namespace quorvel::support
