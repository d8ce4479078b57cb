#pragma once
// A small blocking HTTP client over libcurl for the S3 store: one request at a time per call,
// handles (and their live connections) reused through a pool, a timeout on every request, no
// proxies, no redirects, only the schemes allowed. A cancellation ends a request at once.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <optional>
#include <vector>

#include "support/cancellation.hpp"

namespace quorvel::delta::kernel::s3 {

struct HttpRequest {
    std::string method;  // "GET" or "HEAD"
    std::string url;     // fully encoded
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct TransportError {
    std::string message;  // curl's description; never holds request headers
    bool retryable = false;
};

inline constexpr std::string_view kRequestCancelled = "the request was cancelled";

struct HttpClientOptions {
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connect_timeout{5'000};
    bool allow_http = false;
    // Once cancelled, a request in flight ends with kRequestCancelled (its connection is closed)
    // and none starts.
    std::optional<support::CancellationToken> cancellation;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Safe to call from several threads at once.
    std::expected<HttpResponse, TransportError> perform(const HttpRequest& request) const;

private:
    struct Pool;
    HttpClientOptions options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace quorvel::delta::kernel::s3
