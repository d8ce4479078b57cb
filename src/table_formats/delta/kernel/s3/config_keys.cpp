/*
 * Maps the accepted spellings of S3 options to single canonical names and decides whether a host
 * belongs to Amazon S3 or Cloudflare R2. The two halves share no state: key lookup scans a
 * constant table with exact comparison, while the host checks ignore ASCII case and go through one
 * domain matcher. Nothing here allocates or throws, and the results depend on the arguments alone.
 */
#include "table_formats/delta/kernel/s3/config_keys.hpp"

#include <array>
#include <utility>

namespace quorvel::delta::kernel::s3 {
namespace {

struct KeySpelling {
    std::string_view spelling;
    // Every canonical name also appears in the table as a spelling of itself, so looking up a
    // result again gives the same name. A new option needs that self entry as well as its short
    // form.
    std::string_view canonical;
};

// Canonical names carry the "aws_" prefix, so an AWS_* environment variable lower-cased is its own
// canonical spelling.
constexpr auto kSpellings = std::to_array<KeySpelling>({
    {"aws_access_key_id", "aws_access_key_id"},
    {"access_key_id", "aws_access_key_id"},
    {"aws_secret_access_key", "aws_secret_access_key"},
    {"secret_access_key", "aws_secret_access_key"},
    {"aws_session_token", "aws_session_token"},
    {"session_token", "aws_session_token"},
    {"aws_token", "aws_session_token"},
    {"token", "aws_session_token"},
    {"aws_region", "aws_region"},
    {"region", "aws_region"},
    {"aws_default_region", "aws_region"},
    {"default_region", "aws_region"},
    {"aws_endpoint", "aws_endpoint"},
    {"endpoint", "aws_endpoint"},
    {"aws_endpoint_url", "aws_endpoint"},
    {"endpoint_url", "aws_endpoint"},
    {"aws_bucket", "aws_bucket"},
    {"bucket", "aws_bucket"},
    {"aws_bucket_name", "aws_bucket"},
    {"bucket_name", "aws_bucket"},
    {"aws_allow_http", "aws_allow_http"},
    {"allow_http", "aws_allow_http"},
    {"aws_virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
    {"virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
    {"aws_skip_signature", "aws_skip_signature"},
    {"skip_signature", "aws_skip_signature"},
    {"aws_unsigned_payload", "aws_unsigned_payload"},
    {"unsigned_payload", "aws_unsigned_payload"},
    {"aws_web_identity_token_file", "aws_web_identity_token_file"},
    {"web_identity_token_file", "aws_web_identity_token_file"},
    {"aws_role_arn", "aws_role_arn"},
    {"role_arn", "aws_role_arn"},
    {"aws_role_session_name", "aws_role_session_name"},
    {"role_session_name", "aws_role_session_name"},
    {"aws_endpoint_url_sts", "aws_endpoint_url_sts"},
    {"endpoint_url_sts", "aws_endpoint_url_sts"},
    {"aws_container_credentials_relative_uri", "aws_container_credentials_relative_uri"},
    {"container_credentials_relative_uri", "aws_container_credentials_relative_uri"},
    {"aws_container_credentials_full_uri", "aws_container_credentials_full_uri"},
    {"container_credentials_full_uri", "aws_container_credentials_full_uri"},
    {"aws_container_authorization_token_file", "aws_container_authorization_token_file"},
    {"container_authorization_token_file", "aws_container_authorization_token_file"},
    {"aws_metadata_endpoint", "aws_metadata_endpoint"},
    {"metadata_endpoint", "aws_metadata_endpoint"},
    {"aws_imdsv1_fallback", "aws_imdsv1_fallback"},
    {"imdsv1_fallback", "aws_imdsv1_fallback"},
    {"aws_checksum_algorithm", "aws_checksum_algorithm"},
    {"checksum_algorithm", "aws_checksum_algorithm"},
    {"aws_request_payer", "aws_request_payer"},
    {"request_payer", "aws_request_payer"},
    {"aws_s3_express", "aws_s3_express"},
    {"s3_express", "aws_s3_express"},
    {"aws_timeout", "aws_timeout"},
    {"timeout", "aws_timeout"},
    {"aws_connect_timeout", "aws_connect_timeout"},
    {"connect_timeout", "aws_connect_timeout"},
});

// Folds only A to Z, whatever the locale; other bytes, including UTF-8 ones, pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Compares the tail of the host and the byte before it. For "s3.amazonaws.com" (16) and
// "amazonaws.com" (13), index 16-13-1 = 2 is the dot and the rest matches; "myamazonaws.com" has
// 'y' there and fails.
bool is_domain_host(std::string_view host, std::string_view domain) {
    if (host.size() == domain.size()) return iequals(host, domain);
    // Keeps the unsigned subtraction below from wrapping on short hosts, and rejects a bare "."
    // plus domain, which has no label before the dot.
    if (host.size() <= domain.size() + 1) return false;
    return host[host.size() - domain.size() - 1] == '.' && iequals(host.substr(host.size() - domain.size()), domain);
}

}  // namespace

// The returned view points into the table's string literals, so it stays valid after the caller's
// key is gone.
std::optional<std::string_view> canonical_s3_config_key(std::string_view key) {
    for (const auto& s : kSpellings) {
        if (s.spelling == key) return s.canonical;
    }
    return std::nullopt;
}

// Expects a bare host name: with a port attached, as in "amazonaws.com:443", the tail no longer
// matches.
bool is_s3_service_host(std::string_view host) {
    return is_domain_host(host, kAmazonS3Domain) || is_domain_host(host, kR2Domain);
}

// A host accepted here also passes is_s3_service_host, so a caller that must tell the two services
// apart has to ask this one.
bool is_r2_host(std::string_view host) { return is_domain_host(host, kR2Domain); }

}  // namespace quorvel::delta::kernel::s3
