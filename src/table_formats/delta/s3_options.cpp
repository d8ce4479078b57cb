/*
 * Decides whether a table location is S3, classifies how its credentials were given, and folds
 * environment variables into the storage options. The mode is derived from option keys alone, so
 * merging the environment first lets its variables count as explicitly supplied credentials. Keys
 * are lower-cased before they are looked up, while the merged map keeps them as they were written.
 * Nothing is cached between calls: the environment is passed in as a list, which a separate
 * function copies from the process.
 */
#include "table_formats/delta/s3_options.hpp"

#include <set>

#include "table_formats/delta/kernel/url.hpp"
#include "table_formats/delta/kernel/s3/config_keys.hpp"

// The POSIX environment array, ended by a null pointer; it is declared here because the standard
// headers need not declare it.
extern char** environ;

namespace quorvel::delta {
namespace {

// Changes only A to Z, so the result does not depend on the locale and bytes of multi-byte
// characters pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `any` is set for every key in the table below, including those that have no field of their own;
// it separates "some credential setting" from "none at all".
struct CredentialFlags {
  bool any = false;
  bool access_key_id = false;
  bool secret_access_key = false;
  bool web_identity_token_file = false;
  bool role_arn = false;
  bool container_relative_uri = false;
  bool container_full_uri = false;
  bool container_token_file = false;
};

enum class Flag { None, AccessKeyId, SecretAccessKey, WebIdentityTokenFile, RoleArn, RelativeUri, FullUri, TokenFile };

struct CredentialKey {
  std::string_view spelling;
  Flag flag;
};

// Region, bucket, endpoint and allow_http keys are left out on purpose of the count: options
// holding only those still yield ImplicitProviderChain. A key marked Flag::None sets just `any`,
// which leads to OtherExplicit unless a complete credential set is also present.
constexpr CredentialKey kCredentialKeys[] = {
    {"aws_access_key_id", Flag::AccessKeyId},
    {"access_key_id", Flag::AccessKeyId},
    {"aws_secret_access_key", Flag::SecretAccessKey},
    {"secret_access_key", Flag::SecretAccessKey},
    {"aws_web_identity_token_file", Flag::WebIdentityTokenFile},
    {"web_identity_token_file", Flag::WebIdentityTokenFile},
    {"aws_role_arn", Flag::RoleArn},
    {"role_arn", Flag::RoleArn},
    {"aws_container_credentials_relative_uri", Flag::RelativeUri},
    {"container_credentials_relative_uri", Flag::RelativeUri},
    {"aws_container_credentials_full_uri", Flag::FullUri},
    {"container_credentials_full_uri", Flag::FullUri},
    {"aws_container_authorization_token_file", Flag::TokenFile},
    {"container_authorization_token_file", Flag::TokenFile},
    {"aws_session_token", Flag::None},
    {"session_token", Flag::None},
    {"aws_token", Flag::None},
    {"token", Flag::None},
    {"aws_role_session_name", Flag::None},
    {"role_session_name", Flag::None},
    {"aws_endpoint_url_sts", Flag::None},
    {"endpoint_url_sts", Flag::None},
    {"aws_metadata_endpoint", Flag::None},
    {"metadata_endpoint", Flag::None},
    {"aws_imdsv1_fallback", Flag::None},
    {"imdsv1_fallback", Flag::None},
    {"aws_unsigned_payload", Flag::None},
    {"unsigned_payload", Flag::None},
    {"aws_skip_signature", Flag::None},
    {"skip_signature", Flag::None},
};

CredentialFlags credential_flags(const StorageOptions& options) {
  CredentialFlags flags;
  for (const auto& [key, value] : options) {
    const auto lower = ascii_lower(key);
    for (const auto& known : kCredentialKeys) {
      if (known.spelling != lower) continue;
      flags.any = true;
      switch (known.flag) {
        case Flag::AccessKeyId: flags.access_key_id = true; break;
        case Flag::SecretAccessKey: flags.secret_access_key = true; break;
        case Flag::WebIdentityTokenFile: flags.web_identity_token_file = true; break;
        case Flag::RoleArn: flags.role_arn = true; break;
        case Flag::RelativeUri: flags.container_relative_uri = true; break;
        case Flag::FullUri: flags.container_full_uri = true; break;
        case Flag::TokenFile: flags.container_token_file = true; break;
        case Flag::None: break;
      }
      break;
    }
  }
  return flags;
}

}  // namespace

std::string_view to_string(S3AuthMode mode) noexcept {
  switch (mode) {
    case S3AuthMode::ExplicitStatic: return "explicit_static";
    case S3AuthMode::ExplicitWebIdentity: return "explicit_web_identity";
    case S3AuthMode::ExplicitContainer: return "explicit_container";
    case S3AuthMode::ImplicitProviderChain: return "implicit_provider_chain";
    case S3AuthMode::OtherExplicit: return "other_explicit";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new mode lacks a name.
  return "other_explicit";
}

bool is_s3_location(std::string_view location) {
  const auto url = kernel::parse_table_location(location);
  if (!url) return false;
  const auto host = ascii_lower(url->host());
  // A location without a host is refused before the scheme is looked at, so an s3 scheme alone is
  // not enough.
  if (host.empty()) return false;
  if (url->scheme == "s3" || url->scheme == "s3a") return true;
  // Credentials go only to the service itself: the exact domain or a "."-bounded host below it.
  return url->scheme == "https" && kernel::s3::is_s3_service_host(host);
}

// The first complete set wins, so the order of the tests is the precedence: static keys, web
// identity, then container. A token file with a role yields ExplicitWebIdentity even when a lone
// access key id is present; that lone id by itself yields OtherExplicit. A full container URI
// needs its token file, a relative one does not.
std::optional<S3AuthMode> derive_s3_auth_mode(std::string_view location, const StorageOptions& options) {
  if (!is_s3_location(location)) return std::nullopt;
  const auto f = credential_flags(options);
  if (f.access_key_id && f.secret_access_key) return S3AuthMode::ExplicitStatic;
  if (f.web_identity_token_file && f.role_arn) return S3AuthMode::ExplicitWebIdentity;
  if (f.container_relative_uri) return S3AuthMode::ExplicitContainer;
  if (f.container_full_uri && f.container_token_file) return S3AuthMode::ExplicitContainer;
  if (f.any) return S3AuthMode::OtherExplicit;
  return S3AuthMode::ImplicitProviderChain;
}

std::optional<std::string> canonical_s3_option_key(std::string_view key) {
  const auto canonical = kernel::s3::canonical_s3_config_key(ascii_lower(key));
  if (!canonical) return std::nullopt;
  return std::string(*canonical);
}

// Compares canonical keys because the map itself only sees exact names: `region` and
// AWS_DEFAULT_REGION are separate entries, and without the covered set both would be passed on.
// When the two share a canonical key, the variable is dropped and the request's spelling stays.
StorageOptions merge_s3_environment(const StorageOptions& request_options,
                                    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::set<std::string> covered;
  for (const auto& [key, value] : request_options) {
    if (auto canonical = canonical_s3_option_key(key)) covered.insert(std::move(*canonical));
  }
  StorageOptions merged;
  for (const auto& [name, value] : environment) {
    // The prefix is matched in upper case only, so a variable named `aws_region` is ignored.
    if (!name.starts_with("AWS_")) continue;
    const auto canonical = canonical_s3_option_key(name);
    // A variable without a canonical key is kept, since no request option can be known to cover
    // it.
    if (canonical && covered.contains(*canonical)) continue;
    merged.insert_or_assign(name, value);
  }
  // Written last so that a request option replaces a variable of exactly the same name, which
  // still matters for names without a canonical key.
  for (const auto& [key, value] : request_options) merged.insert_or_assign(key, value);
  return merged;
}

std::vector<std::pair<std::string, std::string>> environment_snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first '=' so the value may contain more of them: "A=b=c" gives "A" and "b=c".
    // An entry without '=' is skipped.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

}  // namespace quorvel::delta
