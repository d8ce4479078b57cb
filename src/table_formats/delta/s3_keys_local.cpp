/*
 * Resolves the accepted spellings of an S3 option key to one canonical name, and tests whether a
 * host lies in the Amazon S3 or R2 domain. Both are lookups over constant data and share no state.
 * Text is compared byte for byte, so a key or host must be lower-cased before it gets here.
 */
#include "table_formats/delta/s3_keys_local.hpp"

#include <array>
#include <utility>

namespace quorvel::delta::s3_local {
namespace {

// Entries with fewer than four spellings leave the remaining slots as empty views, which a lookup
// must skip.
struct KeySpellings {
  std::string_view canonical;
  std::array<std::string_view, 4> spellings;
};

constexpr KeySpellings kKeys[] = {
    {"aws_access_key_id", {"aws_access_key_id", "access_key_id"}},
    {"aws_secret_access_key", {"aws_secret_access_key", "secret_access_key"}},
    {"aws_region", {"aws_region", "region", "aws_default_region", "default_region"}},
    {"aws_bucket", {"aws_bucket", "aws_bucket_name", "bucket", "bucket_name"}},
    {"aws_endpoint", {"aws_endpoint", "aws_endpoint_url", "endpoint", "endpoint_url"}},
    {"aws_session_token", {"aws_session_token", "aws_token", "session_token", "token"}},
    {"aws_virtual_hosted_style_request", {"aws_virtual_hosted_style_request", "virtual_hosted_style_request"}},
    {"aws_allow_http", {"aws_allow_http", "allow_http"}},
    {"aws_skip_signature", {"aws_skip_signature", "skip_signature"}},
    {"aws_unsigned_payload", {"aws_unsigned_payload", "unsigned_payload"}},
    {"aws_imdsv1_fallback", {"aws_imdsv1_fallback", "imdsv1_fallback"}},
    {"aws_metadata_endpoint", {"aws_metadata_endpoint", "metadata_endpoint"}},
    {"aws_web_identity_token_file", {"aws_web_identity_token_file", "web_identity_token_file"}},
    {"aws_role_arn", {"aws_role_arn", "role_arn"}},
    {"aws_role_session_name", {"aws_role_session_name", "role_session_name"}},
    {"aws_endpoint_url_sts", {"aws_endpoint_url_sts", "endpoint_url_sts"}},
    {"aws_container_credentials_relative_uri",
     {"aws_container_credentials_relative_uri", "container_credentials_relative_uri"}},
    {"aws_container_credentials_full_uri", {"aws_container_credentials_full_uri", "container_credentials_full_uri"}},
    {"aws_container_authorization_token_file",
     {"aws_container_authorization_token_file", "container_authorization_token_file"}},
};

// The character before the suffix must be a dot: "s3.amazonaws.com" passes, "notamazonaws.com"
// does not. Testing the size first keeps the index from wrapping below zero.
bool ends_with_domain(std::string_view host, std::string_view domain) {
  if (host.size() == domain.size()) return host == domain;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<std::string_view> canonical_s3_config_key(std::string_view lower_key) {
  for (const auto& key : kKeys) {
    for (const auto spelling : key.spellings) {
      // Without the empty check, an empty key would match the first unused slot and come back as
      // "aws_access_key_id".
      if (!spelling.empty() && spelling == lower_key) return key.canonical;
    }
  }
  return std::nullopt;
}

bool is_s3_service_host(std::string_view host) {
  return ends_with_domain(host, kAmazonS3Domain) || ends_with_domain(host, kR2Domain);
}

}  // namespace quorvel::delta::s3_local
