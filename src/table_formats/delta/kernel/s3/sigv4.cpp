/*
 * Computes the SigV4 headers for one request. sign_v4 writes the request in canonical form, hashes
 * it, binds the hash to a date, region and service, and signs the result with a key derived from
 * the secret. The server repeats the same steps on what it receives, so the request must be sent
 * with exactly the method, path, query and headers signed here. Nothing is kept between calls.
 */
#include "table_formats/delta/kernel/s3/sigv4.hpp"

#include "table_formats/delta/kernel/url.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <format>

namespace quorvel::delta::kernel::s3 {
namespace {

using Digest = std::array<unsigned char, 32>;

// High half of each byte first: 0xA7 gives "a7".
std::string hex(const unsigned char* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The 32-byte Digest is exactly the size HMAC-SHA256 writes, so `len` needs no check.
Digest hmac(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

// The view points into the digest, so the digest must outlive it; sign_v4 keeps each one in a
// named variable.
std::string_view as_view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips the ends only, and a value of nothing but blanks becomes empty.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return hex(out, sizeof out);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    // Encoding comes before sorting because it can change the order: ':' sorts after '1', but its
    // escape "%3A" sorts before it.
    for (const auto& [k, v] : query) encoded.emplace_back(percent_encode(k, false), percent_encode(v, false));
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [k, v] : encoded) {
        if (!out.empty()) out += '&';
        out += k;
        // The '=' is written even for an empty value, as the canonical form requires.
        out += '=';
        out += v;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> sign_v4(const SigningRequest& request, const Credentials& credentials,
                                                         std::string_view region, std::string_view service,
                                                         std::string_view amz_date) {
    std::vector<std::pair<std::string, std::string>> added = {
        {"x-amz-date", std::string(amz_date)},
        {"x-amz-content-sha256", request.payload_sha256},
    };
    // Added before the signed list is built, so the signature covers the session token too.
    if (!credentials.session_token.empty()) added.emplace_back("x-amz-security-token", credentials.session_token);

    // The host is signed but not returned, so the caller must send the same Host itself. The same
    // goes for the request's own headers.
    std::vector<std::pair<std::string, std::string>> signed_headers = {{"host", request.host}};
    for (const auto& [k, v] : request.headers) signed_headers.emplace_back(lower(k), trim(v));
    for (const auto& h : added) signed_headers.push_back(h);
    // The format wants names in order, and the same sorted list yields both the header lines and
    // the name list, so the two agree.
    std::sort(signed_headers.begin(), signed_headers.end());

    std::string canonical_headers;
    std::string header_names;
    for (const auto& [k, v] : signed_headers) {
        canonical_headers += k + ":" + v + "\n";
        if (!header_names.empty()) header_names += ';';
        header_names += k;
    }
    // Each header line already ends in a newline; the extra one makes the blank line the format
    // requires before the names. The payload hash must equal the x-amz-content-sha256 value above.
    std::string canonical_request = request.method + "\n" + request.path + "\n" + canonical_query(request.query) +
                                    "\n" + canonical_headers + "\n" + header_names + "\n" + request.payload_sha256;

    // "20240102T030405Z" gives "20240102", and with region eu-west-1 and service s3 the scope is
    // "20240102/eu-west-1/s3/aws4_request".
    std::string_view date = amz_date.substr(0, 8);
    std::string scope = std::format("{}/{}/{}/aws4_request", date, region, service);
    std::string string_to_sign =
        std::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sha256_hex(canonical_request));

    // Each result is the key of the next step, so the final key is good only for this date, region
    // and service.
    Digest k_date = hmac("AWS4" + credentials.secret_access_key, date);
    Digest k_region = hmac(as_view(k_date), region);
    Digest k_service = hmac(as_view(k_region), service);
    Digest k_signing = hmac(as_view(k_service), "aws4_request");
    Digest signature = hmac(as_view(k_signing), string_to_sign);

    // Appended after the signed list was built, as the signature cannot cover itself.
    added.emplace_back("authorization", std::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}",
                                                    credentials.access_key_id, scope, header_names,
                                                    hex(signature.data(), signature.size())));
    return added;
}

std::string amz_date_now() {
    // Without rounding to whole seconds, %S would also print the fraction.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return std::format("{:%Y%m%dT%H%M%SZ}", now);
}

}  // namespace quorvel::delta::kernel::s3
