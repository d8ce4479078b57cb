#pragma once
// What an S3 store needs, from a table root URL and the storage options.
//
// Locations: "s3://bucket/path", "s3a://bucket/path", and https URLs of Amazon S3 hosts (virtual-hosted
// "bucket.s3.region.amazonaws.com/path" or path-style "s3.region.amazonaws.com/bucket/path") and of R2
// ("account.r2.cloudflarestorage.com/bucket/path"). Options are read by their canonical keys, so any
// usual spelling works in any case. Requests go only to the endpoint so named.
#include <chrono>
#include <map>
#include <string>

#include "table_formats/delta/kernel/error.hpp"
#include "table_formats/delta/kernel/s3/sigv4.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace quorvel::delta::kernel::s3 {

struct S3StoreConfig {
    std::string bucket;
    std::string region = "us-east-1";
    std::string endpoint_scheme = "https";  // "https", or "http" with allow_http
    std::string endpoint_host;              // host[:port] of the service (without the bucket)
    std::string endpoint_path;              // a base path of a custom endpoint, no trailing '/'
    bool virtual_hosted_style = false;      // bucket in the host name instead of the path
    bool allow_http = false;
    bool skip_signature = false;  // also when no credentials were given: requests go unsigned
    bool unsigned_payload = false;
    bool request_payer = false;  // requester-pays buckets: the reader accepts the charges
    Credentials credentials;
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connect_timeout{5'000};
    int max_retries = 3;
    std::chrono::milliseconds retry_backoff{100};
    int list_page_size = 1000;  // ListObjectsV2 max-keys (the service's own default)

    static Result<S3StoreConfig> from(const Url& root, const std::map<std::string, std::string>& options);

    // The decoded object key a URL names inside this config's bucket; an error for a URL of
    // another bucket or service.
    Result<std::string> object_key(const Url& url) const;

private:
    bool path_style_url = false;  // an https location with the bucket as its first path segment
    std::string location_host;    // the https location's host (lower case), empty for s3:// URLs
};

}  // namespace quorvel::delta::kernel::s3
