#pragma once
// Stand-in for the object-store client's S3 key parser and host test until that client lands.
#include <optional>
#include <string_view>

namespace quorvel::delta::s3_local {

inline constexpr std::string_view kAmazonS3Domain = "amazonaws.com";
inline constexpr std::string_view kR2Domain = "r2.cloudflarestorage.com";

std::optional<std::string_view> canonical_s3_config_key(std::string_view lower_key);
bool is_s3_service_host(std::string_view host);

}  // namespace quorvel::delta::s3_local
