#include "table_formats/delta/kernel/s3/http_client.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <format>
#include <mutex>
#include <system_error>

#include "support/ca_bundle.hpp"

namespace quorvel::delta::kernel::s3 {
namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// A transfer and the multi handle that drives it: the multi keeps the live connections between
// requests, and another thread can wake it (curl_multi_wakeup) to end a request at once.
struct Transfer {
    MultiHandle multi;
    EasyHandle easy;
};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new response (after a 100 Continue)
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    (*headers)[std::move(name)] = std::string(value);
    return size * count;
}

// What the host's OpenSSL configuration sets on every new context (MinProtocol, MaxProtocol,
// Protocol, the security level of CipherString). libcurl sets its own floor over the configured one
// (TLS 1.2 even when left at its default), so each connection's context gets the host's back.
struct HostTlsPolicy {
    int min_version = 0;  // 0: none
    int max_version = 0;
    std::uint64_t disabled = 0;  // SSL_OP_NO_* protocol options
    int security_level = 0;
};

HostTlsPolicy host_tls_policy() {
    HostTlsPolicy policy;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return policy;  // the connection then fails making its own context
    policy.min_version = SSL_CTX_get_min_proto_version(ctx);
    policy.max_version = SSL_CTX_get_max_proto_version(ctx);
    policy.disabled = SSL_CTX_get_options(ctx) & SSL_OP_NO_SSL_MASK;
    policy.security_level = SSL_CTX_get_security_level(ctx);
    SSL_CTX_free(ctx);
    return policy;
}

// CURLOPT_SSL_CTX_FUNCTION: runs after libcurl applied its TLS options, before the handshake. Only
// narrows: a higher floor, a lower ceiling, more versions disabled, a stricter level.
CURLcode keep_host_tls_policy(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const auto& policy = *static_cast<const HostTlsPolicy*>(user);
    if (policy.min_version > SSL_CTX_get_min_proto_version(ctx) &&
        SSL_CTX_set_min_proto_version(ctx, policy.min_version) != 1)
        return CURLE_SSL_CONNECT_ERROR;
    const int max = SSL_CTX_get_max_proto_version(ctx);
    if (policy.max_version != 0 && (max == 0 || max > policy.max_version) &&
        SSL_CTX_set_max_proto_version(ctx, policy.max_version) != 1)
        return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_options(ctx, policy.disabled);
    if (policy.security_level > SSL_CTX_get_security_level(ctx)) SSL_CTX_set_security_level(ctx, policy.security_level);
    return CURLE_OK;
}

// Results that mean the server's certificate could not be checked against a trusted CA.
bool untrusted_peer(CURLcode code) { return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE; }

bool is_retryable(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR: return true;
        default: return false;
    }
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// A URL's host and port as curl reads them; nothing when the host is an address (curl takes it
// as it stands), localhost or a name under it (curl answers those with the loopback addresses
// itself, as RFC 6761 says, where the system's lookup may know no such name), or the URL does not
// parse (curl refuses it itself).
struct NamedHost {
    std::string host;
    std::string port;
};

std::optional<NamedHost> named_host_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
    CurlString host_text(host);
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    CurlString port_text(port);
    std::string name(host_text.get());
    if (name.empty() || name.front() == '[') return std::nullopt;  // an IPv6 address
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return std::nullopt;
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.ends_with('.')) lower.pop_back();
    if (lower == "localhost" || lower.ends_with(".localhost")) return std::nullopt;
    return NamedHost{std::move(name), port_text.get()};
}

// The addresses of `host` as a CURLOPT_RESOLVE entry ("host:port:a,[b]"), or why there are none.
std::expected<std::string, std::string> look_up(const NamedHost& named) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(named.host.c_str(), named.port.c_str(), &hints, &found);
    if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = at->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr);
        if ((at->ai_family != AF_INET && at->ai_family != AF_INET6) ||
            inet_ntop(at->ai_family, raw, text, sizeof text) == nullptr)
            continue;
        std::string address = at->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
        if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(std::move(address));
    }
    if (addresses.empty()) return std::unexpected(std::string("no address"));
    std::string entry = named.host + ":" + named.port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
    return entry;
}

}  // namespace

struct HttpClient::Pool {
    static constexpr size_t kMaxIdle = 16;
    std::mutex mutex;
    std::vector<Transfer> idle;
    // The system's CAs, looked up once per client: libcurl's compiled-in bundle is the build
    // system's path, which other distributions do not have.
    support::CaLocations cas = support::system_ca_locations();
    // What was looked for, when neither those nor libcurl's compiled-in locations exist.
    std::optional<std::string> no_cas = cas.found() ? std::nullopt : missing_cas();
    HostTlsPolicy tls_policy = host_tls_policy();

    static std::optional<std::string> missing_cas() {
        std::array<std::string, 2> compiled_in;
        if (EasyHandle probe(curl_easy_init()); probe) {
            char* path = nullptr;
            if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path) compiled_in[0] = path;
            path = nullptr;
            if (curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &path) == CURLE_OK && path) compiled_in[1] = path;
        }
        std::vector<std::string_view> tried(support::kSystemCaBundles.begin(), support::kSystemCaBundles.end());
        for (const auto& path : compiled_in) {
            if (support::ca_path_exists(path)) return std::nullopt;
            tried.push_back(path);
        }
        return support::no_ca_certificates_found(tried);
    }

    // Host names are looked up here, on the thread that asked for the request, and handed to curl
    // resolved: curl's own resolver starts a thread for each lookup, and one it cannot start leaves
    // the request retrying until its connect timeout. Kept as long as curl keeps a lookup.
    static constexpr auto kLookupKept = std::chrono::seconds(60);
    struct Lookup {
        std::string entry;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::string, Lookup> lookups;

    std::expected<std::string, std::string> resolve_entry(const NamedHost& named) {
        const auto key = named.host + ":" + named.port;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex);
            if (auto it = lookups.find(key); it != lookups.end() && now - it->second.at < kLookupKept) {
                return it->second.entry;
            }
        }
        auto entry = look_up(named);
        if (!entry) return entry;
        std::lock_guard lock(mutex);
        lookups.insert_or_assign(key, Lookup{*entry, now});
        return entry;
    }

    Transfer acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Transfer t = std::move(idle.back());
                idle.pop_back();
                return t;
            }
        }
        return Transfer{MultiHandle(curl_multi_init()), EasyHandle(curl_easy_init())};
    }

    // A reset keeps the multi handle's live connections, so the next request can reuse them.
    void release(Transfer t) {
        curl_easy_reset(t.easy.get());
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdle) idle.push_back(std::move(t));
    }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
    global_init();  // before the pool asks libcurl for its compiled-in CA locations
    pool_ = std::make_unique<Pool>();
}

HttpClient::~HttpClient() = default;

namespace {

// Drives the transfer to its end, or until `cancellation` (which wakes the wait) is cancelled.
CURLcode run_transfer(CURLM* multi, CURL* easy, const std::optional<support::CancellationToken>& cancellation) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    support::CancellationToken::Registration wake;
    if (cancellation) wake = cancellation->on_cancel([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    while (true) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            result = CURLE_GOT_NOTHING;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
            }
            break;
        }
        if (cancellation && cancellation->cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    wake.reset();
    // An unfinished transfer's connection is closed here, never reused.
    curl_multi_remove_handle(multi, easy);
    return result;
}

}  // namespace

std::expected<HttpResponse, TransportError> HttpClient::perform(const HttpRequest& request) const {
    const auto& cancellation = options_.cancellation;
    if (cancellation && cancellation->cancelled()) return std::unexpected(TransportError{std::string(kRequestCancelled), false});
    Transfer transfer = pool_->acquire();
    if (!transfer.multi || !transfer.easy) return std::unexpected(TransportError{"cannot create an HTTP handle", false});
    CURL* h = transfer.easy.get();

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return std::unexpected(TransportError{"out of memory building headers", false});
        (void)headers.release();
        headers.reset(next);
    }
    {
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    }

    HeaderList resolved;
    if (auto named = named_host_of(request.url)) {
        auto entry = pool_->resolve_entry(*named);
        if (!entry) {
            pool_->release(std::move(transfer));
            return std::unexpected(TransportError{std::format("{} ({}: {})", curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST),
                                                              named->host, entry.error()),
                                                  false});
        }
        resolved.reset(curl_slist_append(nullptr, entry->c_str()));
        if (!resolved) return std::unexpected(TransportError{"out of memory building the host's addresses", false});
    }

    HttpResponse response;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (resolved) curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxy variables of the environment must not send requests anywhere but the endpoint.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &keep_host_tls_policy) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pool_->tls_policy) != CURLE_OK) {
        pool_->release(std::move(transfer));
        return std::unexpected(TransportError{"libcurl cannot apply the TLS policy of this system", false});
    }
    if (pool_->cas.found()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, pool_->cas.file.empty() ? nullptr : pool_->cas.file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, pool_->cas.dir.empty() ? nullptr : pool_->cas.dir.c_str());
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = run_transfer(transfer.multi.get(), h, cancellation);
    if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    // The handle keeps no pointer to our locals after the reset in release().
    pool_->release(std::move(transfer));
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(TransportError{std::string(kRequestCancelled), false});
    if (code != CURLE_OK) {
        std::string message = curl_easy_strerror(code);
        if (errbuf[0] && message != errbuf) message += std::string(" (") + errbuf + ")";
        if (pool_->no_cas && untrusted_peer(code)) message += "; " + *pool_->no_cas;
        return std::unexpected(TransportError{std::move(message), is_retryable(code)});
    }
    return response;
}

}  // namespace quorvel::delta::kernel::s3
