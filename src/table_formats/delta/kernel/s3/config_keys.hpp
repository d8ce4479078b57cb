#pragma once
// S3 configuration keys as storage options spell them, and which hosts count as S3.
#include <optional>
#include <string_view>

namespace quorvel::delta::kernel::s3 {

// Domains of the Amazon S3 endpoint hosts and of the Cloudflare R2 storage endpoint hosts.
inline constexpr std::string_view kAmazonS3Domain = "amazonaws.com";
inline constexpr std::string_view kR2Domain = "r2.cloudflarestorage.com";

// The one canonical name of an S3 configuration key, from any of its usual spellings. The key must
// already be lower-cased (ASCII). The region and the default-region keys both give "aws_region".
// None for a key that is no S3 configuration key.
std::optional<std::string_view> canonical_s3_config_key(std::string_view key);

// A host is S3 (or R2) only when it equals the service domain or ends with "." + the domain
// (ASCII case-insensitive), so credentials never go to a look-alike host.
bool is_s3_service_host(std::string_view host);
bool is_r2_host(std::string_view host);

}  // namespace quorvel::delta::kernel::s3
