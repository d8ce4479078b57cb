#pragma once
// S3 locations: which locations are S3, how their credentials were supplied, and the merge of
// "AWS_" environment variables into their storage options.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::delta {

using StorageOptions = std::map<std::string, std::string>;

enum class S3AuthMode : std::uint8_t {
  ExplicitStatic,
  ExplicitWebIdentity,
  ExplicitContainer,
  ImplicitProviderChain,
  OtherExplicit,
};

// "explicit_static", "explicit_web_identity", "explicit_container", "implicit_provider_chain",
// "other_explicit".
std::string_view to_string(S3AuthMode mode) noexcept;

// s3/s3a, or https to a host that is the S3 or R2 service domain or "."-bounded below it.
bool is_s3_location(std::string_view location);

// None when the location is not S3; otherwise the mode from the option keys (values are ignored).
std::optional<S3AuthMode> derive_s3_auth_mode(std::string_view location, const StorageOptions& options);

// The canonical S3 configuration key of an option key (any case, usual spellings), or none.
std::optional<std::string> canonical_s3_option_key(std::string_view key);

// The "AWS_" variables that no request option covers (by canonical key), then the request options
// over them.
StorageOptions merge_s3_environment(const StorageOptions& request_options,
                                    const std::vector<std::pair<std::string, std::string>>& environment);

// The process environment, in the order the system lists it.
std::vector<std::pair<std::string, std::string>> environment_snapshot();

}  // namespace quorvel::delta
