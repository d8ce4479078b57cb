#pragma once
// S3 requests of the store: ListObjectsV2, ranged GET and HEAD, signed with SigV4, retried with
// backoff on 5xx/429 and transport failures. Error messages name the bucket and key ("s3://b/k"),
// never a credential or signature.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table_formats/delta/kernel/error.hpp"
#include "table_formats/delta/kernel/s3/http_client.hpp"
#include "table_formats/delta/kernel/s3/store_config.hpp"

namespace quorvel::delta::kernel::s3 {

struct ListedObject {
    std::string key;  // the object key inside the bucket
    uint64_t size = 0;
    int64_t last_modified_ms = 0;
};

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class S3Client {
public:
    // Requests observe `cancellation` (see HttpClientOptions): once it is cancelled they fail at once.
    explicit S3Client(S3StoreConfig config, std::optional<support::CancellationToken> cancellation = std::nullopt);

    const S3StoreConfig& config() const { return config_; }
    // "s3://bucket/key", the name errors and store keys use; the key escaped as a URL path
    // (escape_url_path), so that "a?b" reads "a%3Fb" and the text decodes back to the key.
    std::string display(std::string_view key) const;

    // Objects directly under `prefix` (delimiter "/") whose key sorts after start_after, all pages.
    Result<std::vector<ListedObject>> list(std::string_view prefix, std::string_view start_after) const;
    // The whole object, or exactly `range` of it.
    Result<std::string> get(std::string_view key, std::optional<ByteRange> range = std::nullopt) const;
    // The object's size; NotFound when it does not exist.
    Result<uint64_t> head(std::string_view key) const;

private:
    struct Target {
        std::string method;
        std::string key;  // the object key; empty for a bucket request
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string name;  // what messages call it: "s3://bucket/key" or the listed prefix
    };
    Result<HttpResponse> send(const Target& target) const;
    Error status_error(const Target& target, const HttpResponse& response) const;

    // Waits before a retry, or until the cancellation.
    void pause(std::chrono::milliseconds wait) const;

    S3StoreConfig config_;
    std::optional<support::CancellationToken> cancellation_;
    HttpClient http_;
};

// Parses "2024-01-02T03:04:05.678Z" into milliseconds since the epoch (0 when malformed).
int64_t parse_iso8601_ms(std::string_view text);

}  // namespace quorvel::delta::kernel::s3
