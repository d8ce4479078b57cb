#pragma once
// AWS Signature Version 4 for S3 requests (header form).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::delta::kernel::s3 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty: none
};

struct SigningRequest {
    std::string method;        // "GET", "HEAD"
    std::string host;          // the Host header as sent (with ":port" when not the default)
    std::string path;          // already encoded (percent_encode of url.hpp), starts with '/'
    // Query parameters, not encoded; the signer encodes and sorts them.
    std::vector<std::pair<std::string, std::string>> query;
    // Extra headers to sign (e.g. "range"); names in any case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload_sha256;  // hex digest of the body, or "UNSIGNED-PAYLOAD"
};

inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case hex SHA-256 of data.
std::string sha256_hex(std::string_view data);
// The query string in canonical form (encoded, sorted by name then value, joined by '&').
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

// The headers to add to the request: x-amz-date, x-amz-content-sha256, x-amz-security-token (with a
// session token) and Authorization. `amz_date` is the request time as "YYYYMMDDTHHMMSSZ".
std::vector<std::pair<std::string, std::string>> sign_v4(const SigningRequest& request, const Credentials& credentials,
                                                         std::string_view region, std::string_view service,
                                                         std::string_view amz_date);

// The current UTC time as "YYYYMMDDTHHMMSSZ".
std::string amz_date_now();

}  // namespace quorvel::delta::kernel::s3
