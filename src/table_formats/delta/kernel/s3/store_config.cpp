/*
 * Turns a table location and its option map into one S3StoreConfig, and maps URLs back to object
 * keys for that store. S3StoreConfig::from reads the options first, then settles credentials,
 * bucket, region and endpoint in that order, because the default endpoint host contains the region
 * and the default addressing style depends on the bucket name. Choices whose default depends on
 * the location wait in local optionals until the URL has been read. object_key relies on the
 * bucket, location_host and path_style_url that from recorded. Invalid input is returned as an
 * error, and no request is made here.
 */
#include "table_formats/delta/kernel/s3/store_config.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "table_formats/delta/kernel/s3/config_keys.hpp"

namespace quorvel::delta::kernel::s3 {
namespace {

// Changes ASCII letters only, whatever the locale, which suits option keys and host names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Always yields at least one piece, which is empty for empty input. The pieces are views into `s`,
// which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// A refused option is named by its key as given (an AWS_* variable by its own name); its value is
// never echoed: an option may hold a secret under an unexpected key.
Error option_error(ErrorKind kind, std::string_view key, std::string_view what) {
    return Error{kind, "S3 storage option `" + std::string(key) + "` " + std::string(what)};
}

// Case does not matter, and an empty value counts as false, so a variable set to nothing turns the
// flag off.
Result<bool> parse_bool(std::string_view key, std::string_view value) {
    std::string v = lower(value);
    if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "0" || v == "no" || v == "off" || v.empty()) return false;
    return std::unexpected(option_error(ErrorKind::InvalidArgument, key,
                                        "is not a flag (true, 1, yes, on; false, 0, no, off or empty)"));
}

// "30s", "500ms", "2m", "1.5s" or a plain number of seconds.
Result<std::chrono::milliseconds> parse_duration(std::string_view key, std::string_view value) {
    // Lower-casing lets "30S" pass. Blanks are dropped at the end and again after the unit is
    // removed, so "30 s " leaves "30".
    std::string v = lower(value);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    double scale = 1000.0;
    // "ms" has to be tested before "s", since "500ms" ends in both.
    if (v.ends_with("ms")) {
        scale = 1.0;
        v.resize(v.size() - 2);
    } else if (v.ends_with("s")) {
        v.resize(v.size() - 1);
    } else if (v.ends_with("m")) {
        scale = 60'000.0;
        v.resize(v.size() - 1);
    }
    while (!v.empty() && v.back() == ' ') v.pop_back();
    double n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be consumed, so "3x" is refused. Writing the test as !(n > 0) also
    // refuses NaN, and the upper bound of 3.6e6 ms is one hour, which also refuses infinity.
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || !(n > 0) || n * scale > 3.6e6) {
        return std::unexpected(option_error(ErrorKind::InvalidArgument, key,
                                            "is not a duration of more than 0 and at most 1 hour (such as 30s, "
                                            "500ms, 2m, or a number of seconds)"));
    }
    // "1.5s" gives 1500 ms. Fractions of a millisecond are cut off, and the floor of 1 keeps
    // "0.2ms" from becoming a zero timeout.
    return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(n * scale)));
}

// Checks only length and characters, more loosely than the naming rules for new buckets: capitals
// and underscores pass. A slash, colon or '@' does not, so the name cannot alter the structure of
// a URL it is put into.
bool valid_bucket(std::string_view b) {
    if (b.empty() || b.size() > 255) return false;
    for (char c : b) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// What an https host name reveals. An empty region means the host names none, and from then looks
// further.
struct HttpsLocation {
    std::string bucket;  // empty: the first path segment
    std::string region;
    std::string service_host;  // host[:port] without the bucket
};

// An https location is S3 only on an Amazon S3 or R2 host.
Result<HttpsLocation> parse_https_location(const Url& url) {
    std::string host = lower(url.host());
    std::string authority = lower(url.authority);
    if (authority.find('@') != std::string::npos) {
        return fail(ErrorKind::InvalidArgument, "S3 location must not carry user information");
    }
    if (!is_s3_service_host(host)) {
        return fail(ErrorKind::Unsupported, "https location on host '" + host + "' is not an S3 endpoint");
    }
    // The authority is the host plus an optional port, user information having been refused above,
    // so what follows the host is ":8443" or nothing.
    std::string port = authority.size() > host.size() ? authority.substr(host.size()) : std::string();
    HttpsLocation loc;
    // R2 hosts carry no region, and the bucket is left empty so that from takes it from the path.
    if (is_r2_host(host)) {
        loc.region = "auto";
        loc.service_host = host + port;
        return loc;
    }
    std::string_view rest(host);
    // Removes the Amazon domain and the dot before it, leaving for example "a.b.s3.eu-west-1". The
    // min guards a host shorter than that, which is refused below.
    rest.remove_suffix(std::min(rest.size(), kAmazonS3Domain.size() + 1));
    auto labels = split(rest, '.');
    std::optional<size_t> s3_label;
    // The last match wins, so a bucket name may itself contain an "s3" label:
    // "s3.logs.s3.eu-west-1" gives the bucket "s3.logs".
    for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == "s3" || labels[i].starts_with("s3-")) s3_label = i;
    }
    if (host.size() <= kAmazonS3Domain.size() || !s3_label) {
        return fail(ErrorKind::Unsupported, "https location on host '" + host + "' is not an S3 endpoint");
    }
    // The older dashed form has the region in the same label: "s3-eu-west-1" gives "eu-west-1".
    if (labels[*s3_label].starts_with("s3-")) {
        loc.region = std::string(labels[*s3_label].substr(3));
    } else {
        // In the dotted form the region follows the label, and "dualstack" is skipped:
        // "s3.dualstack.eu-west-1" gives "eu-west-1". A bare "s3" leaves the region empty.
        for (size_t i = *s3_label + 1; i < labels.size(); ++i) {
            if (labels[i] != "dualstack") loc.region = std::string(labels[i]);
        }
    }
    // All labels before the service label form the bucket, joined again with dots:
    // "a.b.s3.eu-west-1" gives "a.b". It comes from the lower-cased host, so it is lower case too.
    std::string bucket;
    for (size_t i = 0; i < *s3_label; ++i) {
        if (i) bucket += '.';
        bucket += labels[i];
    }
    loc.bucket = bucket;
    // Drops the bucket and its dot, so "a.b" takes 4 characters off the front. A path-style host
    // is kept whole.
    loc.service_host = std::string(host.substr(bucket.empty() ? 0 : bucket.size() + 1)) + port;
    return loc;
}

}  // namespace

// Builds the configuration of a store from the location and the options. Options override what the
// URL says, except the bucket, which comes from the URL alone.
Result<S3StoreConfig> S3StoreConfig::from(const Url& root, const std::map<std::string, std::string>& options) {
    S3StoreConfig config;
    std::optional<std::string> region;
    // Kept apart from `region` because it ranks lower: a key containing "default" yields to a
    // region found in the URL, while a plain region option beats it.
    std::optional<std::string> default_region;
    std::optional<std::string> endpoint;
    std::string endpoint_key;
    // Left unset unless the option is given, as the default differs by case: off for a custom
    // endpoint, by bucket name for s3 locations, by the form of the URL for https ones.
    std::optional<bool> virtual_hosted;
    std::string access_key_key, secret_key_key;  // the keys as given, to name in a refusal
    std::vector<std::string> other_credentials;  // the keys of credential providers, which are not fetched
    // The map is ordered by raw key, so when two spellings set the same value the later one wins:
    // "aws_region" comes after "AWS_REGION".
    for (const auto& [raw_key, value] : options) {
        std::string key = lower(raw_key);
        auto canonical = canonical_s3_config_key(key);
        if (!canonical) continue;  // not for S3: ignored
        const std::string_view c = *canonical;
        if (c == "aws_access_key_id") {
            config.credentials.access_key_id = value;
            access_key_key = raw_key;
        } else if (c == "aws_secret_access_key") {
            config.credentials.secret_access_key = value;
            secret_key_key = raw_key;
        } else if (c == "aws_session_token") {
            config.credentials.session_token = value;
        } else if (c == "aws_region") {
            (key.find("default") == std::string::npos ? region : default_region) = value;
        } else if (c == "aws_endpoint") {
            endpoint = value;
            endpoint_key = raw_key;
        } else if (c == "aws_allow_http" || c == "aws_virtual_hosted_style_request" || c == "aws_skip_signature" ||
                   c == "aws_unsigned_payload" || c == "aws_request_payer") {
            auto b = parse_bool(raw_key, value);
            if (!b) return std::unexpected(b.error());
            if (c == "aws_allow_http") config.allow_http = *b;
            if (c == "aws_virtual_hosted_style_request") virtual_hosted = *b;
            if (c == "aws_skip_signature") config.skip_signature = *b;
            if (c == "aws_unsigned_payload") config.unsigned_payload = *b;
            if (c == "aws_request_payer") config.request_payer = *b;
        } else if (c == "aws_timeout" || c == "aws_connect_timeout") {
            auto d = parse_duration(raw_key, value);
            if (!d) return std::unexpected(d.error());
            (c == "aws_timeout" ? config.timeout : config.connect_timeout) = *d;
        } else if (c == "aws_web_identity_token_file" || c == "aws_container_credentials_relative_uri" ||
                   c == "aws_container_credentials_full_uri") {
            other_credentials.push_back(raw_key);
        }
    }

    const auto& cred = config.credentials;
    // An empty value counts as absent, as the request signer sees it.
    if (cred.access_key_id.empty() != cred.secret_access_key.empty()) {
        // The message names the option that was given under its own spelling, and the missing one
        // by its plain name.
        const bool id_only = cred.secret_access_key.empty();
        return std::unexpected(option_error(
            ErrorKind::InvalidArgument, id_only ? access_key_key : secret_key_key,
            std::string("is given without `") + (id_only ? "secret_access_key" : "access_key_id") +
                "` (absent or empty): static credentials need both an access key id and a secret access key"));
    }
    // Provider options matter only when nothing else decides how to sign: static keys or
    // skip_signature let them pass unused.
    if (cred.access_key_id.empty() && !other_credentials.empty() && !config.skip_signature) {
        // Fetching them would reach services other than the endpoint.
        std::string keys;
        for (const auto& key : other_credentials) keys += (keys.empty() ? "`" : ", `") + key + "`";
        return fail(ErrorKind::Unsupported,
                    std::string(other_credentials.size() == 1 ? "S3 storage option " : "S3 storage options ") + keys +
                        (other_credentials.size() == 1 ? " is" : " are") +
                        " refused: credentials from a web identity or container provider are not fetched; give "
                        "access_key_id and secret_access_key, or skip_signature");
    }
    // With no key there is nothing to sign with, so requests go out anonymously. This has to
    // follow the refusal above, which tests whether the caller asked for skip_signature.
    if (cred.access_key_id.empty()) config.skip_signature = true;

    std::optional<std::string> url_region;
    if (root.scheme == "s3" || root.scheme == "s3a") {
        // For these schemes the authority is the bucket itself, so a port or user information has
        // no meaning. A custom host belongs in the endpoint option.
        if (root.authority.find('@') != std::string::npos || root.authority.find(':') != std::string::npos) {
            return fail(ErrorKind::InvalidArgument, "S3 location must name a bucket only: " + root.scheme + "://" +
                                                        root.host());
        }
        config.bucket = root.authority;
    } else if (root.scheme == "https") {
        auto loc = parse_https_location(root);
        if (!loc) return std::unexpected(loc.error());
        // Set for https locations only; object_key uses it to recognise URLs of the same host,
        // port included.
        config.location_host = lower(root.authority);
        if (loc->bucket.empty()) {
            // The host names no bucket, so it is the first segment of the decoded path:
            // "/logs/t/1" gives "logs". The flag tells object_key to strip that segment again.
            config.path_style_url = true;
            auto path = root.decoded_path();
            if (!path) return std::unexpected(path.error());
            std::string_view p(*path);
            if (p.starts_with('/')) p.remove_prefix(1);
            config.bucket = std::string(p.substr(0, p.find('/')));
        } else {
            config.bucket = loc->bucket;
        }
        if (!loc->region.empty()) url_region = loc->region;
        config.endpoint_host = loc->service_host;
        config.virtual_hosted_style = !loc->bucket.empty();
    } else {
        return fail(ErrorKind::Unsupported, "no S3 store for scheme '" + root.scheme + "'");
    }
    if (!valid_bucket(config.bucket)) {
        return fail(ErrorKind::InvalidArgument, "S3 location has no valid bucket name: '" + config.bucket + "'");
    }

    // In order of rank: the region option, the region in the URL, the default-region option, then
    // us-east-1.
    config.region = region ? *region : url_region ? *url_region : default_region ? *default_region : "us-east-1";
    if (config.region.empty()) config.region = "us-east-1";

    // A given endpoint replaces the host derived from the location, for https locations too.
    if (endpoint) {
        auto ep = Url::parse(*endpoint);
        // The parse test must stay first, as the tests after it read the parsed URL. The first
        // failing test supplies the wording, and the URL itself is not echoed.
        const char* wrong = !ep                                                     ? "is not a URL"
                            : ep->scheme != "http" && ep->scheme != "https"         ? "is not an http:// or https:// URL"
                            : ep->authority.find('@') != std::string::npos          ? "carries user information"
                            : ep->host().empty()                                    ? "names no host"
                            : !ep->query.empty()                                    ? "carries a query"
                                                                                    : nullptr;
        if (wrong != nullptr) {
            return std::unexpected(option_error(ErrorKind::InvalidArgument, endpoint_key,
                                                std::string(wrong) + ": it must be the http:// or https:// URL of "
                                                                     "an S3-compatible service"));
        }
        if (ep->scheme == "http" && !config.allow_http) {
            return std::unexpected(option_error(ErrorKind::InvalidArgument, endpoint_key,
                                                "is a plain http:// URL, and allow_http is not set"));
        }
        config.endpoint_scheme = ep->scheme;
        config.endpoint_host = lower(ep->authority);
        // Trailing slashes are removed, so "/store/" becomes "/store" and "/" becomes empty.
        config.endpoint_path = ep->path;
        while (!config.endpoint_path.empty() && config.endpoint_path.back() == '/') config.endpoint_path.pop_back();
        // Path style unless asked otherwise, as a custom host may have no DNS names for individual
        // buckets.
        config.virtual_hosted_style = virtual_hosted.value_or(false);
    } else if (root.scheme != "https") {
        config.endpoint_host = "s3." + config.region + "." + std::string(kAmazonS3Domain);
        // A dotted bucket name would not match the service's wildcard certificate.
        config.virtual_hosted_style = virtual_hosted.value_or(config.bucket.find('.') == std::string::npos);
    } else if (virtual_hosted) {
        // Without an endpoint option an https location keeps its own host, and the option changes
        // only the addressing style.
        config.virtual_hosted_style = *virtual_hosted;
    }
    return config;
}

// Maps a URL to its object key, or refuses it if it lies outside this store. The bucket must match
// exactly for s3 and s3a, which are interchangeable here; https is accepted only if the store was
// itself opened from an https location on the same host and port.
Result<std::string> S3StoreConfig::object_key(const Url& url) const {
    auto path = url.decoded_path();
    if (!path) return std::unexpected(path.error());
    std::string_view p(*path);
    // Only the slash that separates authority and key is dropped. Further ones belong to the key,
    // as S3 keys may begin with a slash.
    if (p.starts_with('/')) p.remove_prefix(1);
    bool same = false;
    if (url.scheme == "s3" || url.scheme == "s3a") {
        same = url.authority == bucket;
    } else if (url.scheme == "https" && !location_host.empty() && lower(url.authority) == location_host) {
        same = true;
        if (path_style_url) {
            // The first segment must be the bucket and is then cut off with its slash: for "logs",
            // "logs/t/1" gives "t/1". The min covers a URL that ends at the bucket, which gives an
            // empty key.
            same = p.substr(0, p.find('/')) == bucket;
            p.remove_prefix(std::min(p.size(), bucket.size() + 1));
        }
    }
    if (!same) {
        return fail(ErrorKind::InvalidArgument,
                    "the S3 store of bucket '" + bucket + "' cannot serve " + url.scheme + "://" + url.host() + url.path);
    }
    return std::string(p);
}

}  // namespace quorvel::delta::kernel::s3
