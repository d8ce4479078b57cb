/*
 * Lists, reads and sizes objects in an S3-compatible store. Listing, reading and size checks each
 * describe their request as a Target and hand it to send, which builds the URL, signs it unless
 * told not to, and retries transport failures, 429 and 5xx replies. Other statuses come back to
 * the calling method, which handles those it expects and turns the rest into an error through
 * status_error. Replies are read with a small tag search, not a full XML parser. The cancellation
 * token is shared by the HTTP client and the pause between attempts, so a cancel cuts both short.
 */
#include "table_formats/delta/kernel/s3/s3_client.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/redaction.hpp"
#include "support/utf8.hpp"

namespace quorvel::delta::kernel::s3 {
namespace {

// The text of the first <tag>…</tag> after `from`, entities decoded; none when absent.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag, size_t from = 0, size_t* end = nullptr) {
    // Matches the tag literally, so an element with attributes is not found. The first closing tag
    // after it ends the text.
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    size_t b = xml.find(open, from);
    if (b == std::string_view::npos) return std::nullopt;
    b += open.size();
    size_t e = xml.find(close, b);
    if (e == std::string_view::npos) return std::nullopt;
    // Set only on success and just past the closing tag, so a caller can pass it back as `from` to
    // walk repeated elements.
    if (end) *end = e + close.size();
    std::string_view raw = xml.substr(b, e - b);
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        size_t semi = raw.find(';', i);
        if (semi == std::string_view::npos) {
            out += raw[i];
            continue;
        }
        // For "a&amp;b", i is 1 and semi is 5, so ent is "amp"; one '&' is written and i jumps to
        // 5, giving "a&b".
        std::string_view ent = raw.substr(i + 1, semi - i - 1);
        uint32_t cp = 0;
        bool known = true;
        if (ent == "amp") cp = '&';
        else if (ent == "lt") cp = '<';
        else if (ent == "gt") cp = '>';
        else if (ent == "quot") cp = '"';
        else if (ent == "apos") cp = '\'';
        else if (ent.starts_with("#x") || ent.starts_with("#X")) {
            known = std::from_chars(ent.data() + 2, ent.data() + ent.size(), cp, 16).ec == std::errc();
        } else if (ent.starts_with("#")) {
            known = std::from_chars(ent.data() + 1, ent.data() + ent.size(), cp, 10).ec == std::errc();
        } else {
            known = false;
        }
        // Surrogates and values above U+10FFFF have no UTF-8 form. Here, as for an unknown entity,
        // just the '&' is copied and the scan goes on with the next character, so the source text
        // survives as written.
        if (!known || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += raw[i];
            continue;
        }
        support::append_utf8(out, cp);
        i = semi;
    }
    return out;
}

bool retryable_status(long status) { return status >= 500 || status == 429; }

// "HTTP 403 (access denied) SignatureDoesNotMatch: <the service's message>".
std::string status_reason(const HttpResponse& response) {
    // The service's code and message are remote text, so they are escaped before they enter an
    // error message. A reply without a body, as for HEAD, yields only the status part.
    std::string out = "HTTP " + std::to_string(response.status);
    if (response.status == 403) out += " (access denied)";
    if (auto code = xml_text(response.body, "Code")) out += " " + support::escape_text(*code);
    if (auto text = xml_text(response.body, "Message")) out += ": " + support::escape_text(*text);
    return out;
}

std::string_view phase_name(std::string_view method, bool bucket) {
    if (bucket) return "listing";
    return method == "HEAD" ? "checking" : "reading";
}

}  // namespace

// Reads fields at fixed offsets and takes them as UTC. "1970-01-02T00:00:00.5Z" gives 86400000 +
// 500 = 86400500. The result is 0 when a field does not parse or the date does not exist, so 0
// also stands for an unknown time.
int64_t parse_iso8601_ms(std::string_view t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    auto num = [&](size_t pos, size_t len, int& out) {
        return pos + len <= t.size() && std::from_chars(t.data() + pos, t.data() + pos + len, out).ec == std::errc();
    };
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
        return 0;
    }
    if (t.size() > 20 && t[19] == '.') {
        size_t digits = 0;
        while (20 + digits < t.size() && t[20 + digits] >= '0' && t[20 + digits] <= '9') ++digits;
        int frac = 0;
        // Only the first three digits count, and shorter fractions are scaled up: "25" becomes 250
        // ms, while "123456" is cut to 123 ms.
        if (digits && num(20, std::min<size_t>(digits, 3), frac)) {
            for (size_t i = std::min<size_t>(digits, 3); i < 3; ++i) frac *= 10;
            ms = frac;
        }
    }
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Rejects dates such as month 13 or 30 February before sys_days converts them.
    if (!ymd.ok()) return 0;
    auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

// The HTTP options read config_, since the parameter has already been moved from; this needs
// config_ declared before http_ in the class. The token is copied for pause first and only then
// moved into the client.
S3Client::S3Client(S3StoreConfig config, std::optional<support::CancellationToken> cancellation)
    : config_(std::move(config)),
      cancellation_(cancellation),
      http_(HttpClientOptions{config_.timeout, config_.connect_timeout, config_.allow_http, std::move(cancellation)}) {}

void S3Client::pause(std::chrono::milliseconds wait) const {
    if (!cancellation_) {
        std::this_thread::sleep_for(wait);
        return;
    }
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
    // Registered before the mutex is locked, because the callback takes that same mutex. On return
    // the locals go in reverse order: the lock is released, then the hook goes, and only then the
    // condition variable and mutex its callback refers to.
    auto hook = cancellation_->on_cancel([&] {
        std::lock_guard lock(mutex);
        cancelled = true;
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate covers a cancel that came before the wait began, as well as spurious wake-ups.
    woken.wait_for(lock, wait, [&] { return cancelled; });
}

std::string S3Client::display(std::string_view key) const {
    return "s3://" + config_.bucket + "/" + escape_url_path(key);
}

Result<HttpResponse> S3Client::send(const Target& target) const {
    // With bucket "b" and key "x/y", virtual-hosted style gives host "b.<endpoint>" and path
    // "/x/y"; path style keeps the endpoint host and gives "/b/x/y", each after the endpoint's own
    // path. An empty key means a bucket request: path style then stops at "/b", while
    // virtual-hosted style still needs the "/".
    std::string host = config_.virtual_hosted_style ? config_.bucket + "." + config_.endpoint_host : config_.endpoint_host;
    std::string path = config_.endpoint_path;
    if (!config_.virtual_hosted_style) path += "/" + percent_encode(config_.bucket, false);
    if (!target.key.empty() || config_.virtual_hosted_style) path += "/" + percent_encode(target.key, true);
    std::string query = canonical_query(target.query);
    std::string url = config_.endpoint_scheme + "://" + host + path + (query.empty() ? "" : "?" + query);
    const bool bucket_request = target.key.empty();
    const std::string& what = target.name;

    auto headers = target.headers;
    if (config_.request_payer) headers.emplace_back("x-amz-request-payer", "requester");
    std::string last_failure;
    for (int attempt = 0;; ++attempt) {
        // Built afresh on each attempt, so the signature carries the current time and headers from
        // the previous attempt do not pile up.
        HttpRequest request{target.method, url, headers};
        request.headers.emplace_back("host", host);
        if (!config_.skip_signature) {
            // The signer gets the same host and path strings that form the URL; if they differed,
            // the service would compute another signature and refuse the request. The requests
            // have no body, hence the hash of an empty payload.
            SigningRequest s{target.method, host, path, target.query, headers,
                             config_.unsigned_payload ? std::string("UNSIGNED-PAYLOAD") : std::string(kEmptyPayloadSha256)};
            for (auto& h : sign_v4(s, config_.credentials, config_.region, "s3", amz_date_now())) {
                request.headers.push_back(std::move(h));
            }
        }
        auto response = http_.perform(request);
        bool retry = false;
        if (!response) {
            last_failure = response.error().message;
            retry = response.error().retryable;
        } else if (retryable_status(response->status)) {
            last_failure = status_reason(*response);
            retry = true;
        } else {
            // Statuses such as 404 and 416 leave here as successful results, so callers must check
            // the status themselves.
            return std::move(*response);
        }
        // max_retries counts the attempts after the first: 3 allows four in all, and 0 gives up at
        // once.
        if (!retry || attempt >= config_.max_retries) {
            std::string message = std::string(phase_name(target.method, bucket_request)) + " " + what + " at " +
                                  config_.endpoint_scheme + "://" + host + " failed";
            if (attempt > 0) message += " after " + std::to_string(attempt + 1) + " attempts";
            message += ": " + last_failure;
            return fail(ErrorKind::Io, support::redact_secrets(message));
        }
        // Doubles up to a factor of 16, and the pause is capped at two seconds: a backoff of 200
        // ms gives 200, 400, 800, 1600, then 2000 from there on.
        auto wait = config_.retry_backoff * (1 << std::min(attempt, 4));
        // A cancel ends the pause, and the next attempt then fails at once.
        pause(std::min(wait, std::chrono::milliseconds(2000)));
    }
}

Error S3Client::status_error(const Target& target, const HttpResponse& response) const {
    const bool bucket_request = target.key.empty();
    const std::string& what = target.name;
    auto code = xml_text(response.body, "Code");
    ErrorKind kind = ErrorKind::Io;
    std::string message;
    // Tested before the plain 404 case, since a missing bucket also answers 404 and would
    // otherwise be reported as a missing file. A HEAD reply has no body to name the code, so its
    // 404 becomes "file not found".
    if (code == "NoSuchBucket") {
        kind = ErrorKind::NotFound;
        message = "bucket '" + config_.bucket + "' does not exist (" + what + ")";
    } else if (response.status == 404 && !bucket_request) {
        kind = ErrorKind::NotFound;
        message = "file not found: " + what;
    } else {
        message = std::string(phase_name(target.method, bucket_request)) + " " + what + " failed: " +
                  status_reason(response);
    }
    return Error{kind, support::redact_secrets(message)};
}

// Follows the pages until the service reports no more, and returns either the complete listing or
// an error; objects from earlier pages are dropped on failure. The "/" delimiter keeps deeper keys
// out of the Contents entries, so only objects directly at the prefix level are collected.
Result<std::vector<ListedObject>> S3Client::list(std::string_view prefix, std::string_view start_after) const {
    std::vector<ListedObject> out;
    std::string token;
    for (;;) {
        Target t{"GET", "", {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", std::string(prefix)}}, {},
                 display(prefix)};
        if (!start_after.empty()) t.query.emplace_back("start-after", std::string(start_after));
        if (!token.empty()) t.query.emplace_back("continuation-token", token);
        // 1000 is the S3 default page size, so the parameter is sent only when it differs.
        if (config_.list_page_size != 1000) t.query.emplace_back("max-keys", std::to_string(config_.list_page_size));
        auto response = send(t);
        if (!response) return std::unexpected(response.error());
        if (response->status != 200) {
            return std::unexpected(status_error(t, *response));
        }
        const std::string& xml = response->body;
        size_t pos = 0;
        for (;;) {
            size_t end = 0;
            auto contents = xml_text(xml, "Contents", pos, &end);
            if (!contents) break;
            pos = end;
            auto key = xml_text(*contents, "Key");
            auto size = xml_text(*contents, "Size");
            // Keys ending in "/" are directory placeholders, not files.
            if (!key || key->ends_with('/')) continue;
            // Applies the exclusive bound here too, so the result is right even from a store that
            // ignores start-after.
            if (!start_after.empty() && *key <= start_after) continue;
            ListedObject obj;
            obj.key = std::move(*key);
            if (size) std::from_chars(size->data(), size->data() + size->size(), obj.size);
            if (auto lm = xml_text(*contents, "LastModified")) obj.last_modified_ms = parse_iso8601_ms(*lm);
            out.push_back(std::move(obj));
        }
        auto truncated = xml_text(xml, "IsTruncated");
        auto next = xml_text(xml, "NextContinuationToken");
        if (truncated != "true") break;
        // A repeated token would fetch the same page forever, and ending the loop without one
        // would pass off a partial listing as complete.
        if (!next || next->empty() || *next == token) {
            return fail(ErrorKind::Io, "listing " + display(prefix) + " failed: a truncated page without a continuation token");
        }
        token = std::move(*next);
    }
    // Callers get byte order of the keys, whatever order the store listed them in.
    std::sort(out.begin(), out.end(), [](const ListedObject& a, const ListedObject& b) { return a.key < b.key; });
    return out;
}

Result<std::string> S3Client::get(std::string_view key, std::optional<ByteRange> range) const {
    if (range && range->length == 0) {
        // An empty range cannot be asked for; the object must still exist and be long enough.
        auto size = head(key);
        if (!size) return std::unexpected(size.error());
        // An offset equal to the size is allowed: zero bytes at the very end is a valid empty
        // read.
        if (range->offset > *size) {
            return fail(ErrorKind::InvalidLog, "range " + std::to_string(range->offset) + "+0 is beyond the end of " +
                                                   display(key) + " (" + std::to_string(*size) + " bytes)");
        }
        return std::string();
    }
    Target t{"GET", std::string(key), {}, {}, display(key)};
    if (range) {
        // HTTP ranges include their last byte, hence the -1: offset 10 with length 5 asks for
        // "bytes=10-14". A zero length would put the end before the start, which is why it is
        // handled above.
        t.headers.emplace_back("range", "bytes=" + std::to_string(range->offset) + "-" +
                                            std::to_string(range->offset + range->length - 1));
    }
    auto response = send(t);
    if (!response) return std::unexpected(response.error());
    if (range && response->status == 416) {
        return fail(ErrorKind::InvalidLog, "range " + std::to_string(range->offset) + "+" +
                                               std::to_string(range->length) + " is beyond the end of " + display(key));
    }
    if (response->status != 200 && response->status != 206) return std::unexpected(status_error(t, *response));
    std::string body = std::move(response->body);
    if (range && response->status == 200) {
        // The server ignored the range: cut it out of the whole object.
        if (range->offset > body.size()) body.clear();
        else body = body.substr(range->offset, range->length);
    }
    // A range that starts inside the object but runs past its end is answered with fewer bytes:
    // offset 98, length 5 of a 100-byte object yields 2. That is an error, so callers get exactly
    // the length they asked for.
    if (range && body.size() != range->length) {
        return fail(ErrorKind::InvalidLog, "range " + std::to_string(range->offset) + "+" +
                                               std::to_string(range->length) + " is beyond the end of " + display(key) +
                                               " (got " + std::to_string(body.size()) + " bytes)");
    }
    return body;
}

Result<uint64_t> S3Client::head(std::string_view key) const {
    Target t{"HEAD", std::string(key), {}, {}, display(key)};
    auto response = send(t);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return std::unexpected(status_error(t, *response));
    // The HTTP client lower-cases header names, so the lookup must use lower case.
    auto it = response->headers.find("content-length");
    uint64_t size = 0;
    if (it == response->headers.end() ||
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), size).ec != std::errc()) {
        return fail(ErrorKind::Io, "checking " + display(key) + " failed: no Content-Length in the reply");
    }
    return size;
}

}  // namespace quorvel::delta::kernel::s3
