/*
 * Parses, resolves and re-encodes the URLs that name tables and their files. Parsing splits a text
 * without decoding it, so paths stay percent-encoded until decoded_path is called; join resolves a
 * reference against such a URL and collapses its dot segments. parse_table_location reduces an
 * object-store URL or a local path to one form, a URL whose path ends in '/'. That last slash
 * matters because join replaces whatever follows it: "c" joined to "/t/b/" gives "/t/b/c", but
 * joined to "/t/b" it gives "/t/c".
 */
#include "table_formats/delta/kernel/url.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvel::delta::kernel {
namespace {

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;
    bool absolute = !path.empty() && path.front() == '/';
    size_t pos = absolute ? 1 : 0;
    bool trailing_slash = false;
    // The bound includes path.size() so that a path ending in '/' yields one last empty segment,
    // which keeps the slash: "/a/" splits into "a" and "" and is joined back as "/a/".
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view seg = path.substr(pos, next - pos);
        // Reset for each segment, so only a final "." or ".." asks for a slash: "/a/b/.." leaves
        // "a" and becomes "/a/".
        trailing_slash = false;
        if (seg == ".") {
            trailing_slash = true;
        } else if (seg == "..") {
            // With nothing left to remove, ".." is dropped, so the result cannot climb above the
            // root: "/../a" gives "/a".
            if (!out.empty()) out.pop_back();
            trailing_slash = true;
        } else {
            out.push_back(seg);
        }
        pos = next + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) result += '/';
        result += out[i];
    }
    if (trailing_slash && (result.empty() || result.back() != '/')) result += '/';
    return result;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return fail(ErrorKind::InvalidArgument, "not a URL (no scheme): " + std::string(text));
    }
    for (size_t i = 0; i < colon; ++i) {
        if (!is_scheme_char(text[i], i == 0)) {
            return fail(ErrorKind::InvalidArgument, "not a URL (bad scheme): " + std::string(text));
        }
    }
    Url url;
    for (size_t i = 0; i < colon; ++i) url.scheme += lower(text[i]);
    std::string_view rest = text.substr(colon + 1);
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        url.authority = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    for (char c : rest) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ' ') {
            return fail(ErrorKind::InvalidArgument, "not a URL (unescaped space or control character): " + std::string(text));
        }
    }
    url.path = std::string(rest);
    return url;
}

std::string Url::text() const {
    std::string out = scheme + ":";
    if (!authority.empty() || scheme == "file") out += "//" + authority;
    out += path;
    if (!query.empty()) out += "?" + query;
    return out;
}

std::string Url::host() const {
    std::string_view a = authority;
    // User information may itself contain ':', so it has to be cut off before the port is looked
    // for: "u:p@h:80" gives "h".
    size_t at = a.rfind('@');
    if (at != std::string_view::npos) a = a.substr(at + 1);
    // A bracketed IPv6 host is full of colons, so it is cut at the bracket, which stays in the
    // result: "[::1]:80" gives "[::1]".
    if (!a.empty() && a.front() == '[') {
        size_t close = a.find(']');
        return std::string(a.substr(0, close == std::string_view::npos ? a.size() : close + 1));
    }
    size_t colon = a.find(':');
    return std::string(a.substr(0, colon));
}

Result<Url> Url::join(std::string_view reference) const {
    // A reference with its own scheme is absolute.
    size_t colon = reference.find(':');
    size_t slash = reference.find('/');
    // A ':' after the first '/' belongs to the path, so "a/b:c" is not absolute. Neither is
    // "x=1:2", since '=' cannot occur in a scheme; it falls through to the relative case.
    if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
        bool scheme_ok = true;
        for (size_t i = 0; i < colon; ++i) scheme_ok = scheme_ok && is_scheme_char(reference[i], i == 0);
        if (scheme_ok) {
            auto parsed = Url::parse(reference);
            if (!parsed) return parsed;
            parsed->path = remove_dot_segments(parsed->path);
            return parsed;
        }
    }
    for (char c : reference) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return fail(ErrorKind::InvalidArgument, "path has a control character: " + std::string(reference));
        }
    }
    Url out = *this;
    // The base's query does not carry over; only the reference can supply one.
    out.query.clear();
    std::string_view ref = reference;
    size_t q = ref.find('?');
    if (q != std::string_view::npos) {
        out.query = std::string(ref.substr(q + 1));
        ref = ref.substr(0, q);
    }
    if (ref.starts_with("//")) {
        auto parsed = Url::parse(scheme + ":" + std::string(ref));
        if (!parsed) return parsed;
        parsed->path = remove_dot_segments(parsed->path);
        return parsed;
    }
    if (ref.starts_with("/")) {
        out.path = remove_dot_segments(ref);
        return out;
    }
    std::string base = path;
    size_t last = base.rfind('/');
    base = last == std::string::npos ? "/" : base.substr(0, last + 1);
    out.path = remove_dot_segments(base + std::string(ref));
    return out;
}

Result<std::string> Url::decoded_path() const { return percent_decode(path); }

Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text: in "ab%4" the '%' is at 2 and 2 + 2 reaches
            // the size 4, so the escape is truncated.
            if (i + 2 >= text.size()) {
                return fail(ErrorKind::InvalidArgument, "truncated percent escape in: " + std::string(text));
            }
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return fail(ErrorKind::InvalidArgument, "invalid percent escape in: " + std::string(text));
            }
            out += static_cast<char>(hi * 16 + lo);
            // Stepping over the digits means each escape is decoded once: "%2541" gives "%41", not
            // "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_relative_reference(std::string_view reference) {
    if (reference.empty()) return true;
    if (reference.front() == '/') return false;
    size_t colon = reference.find(':');
    size_t slash = reference.find('/');
    // This mirrors the scheme test in join, so a reference called relative here is not resolved
    // there as an absolute URL. Keep the two in step.
    if (colon == std::string_view::npos || colon == 0 || (slash != std::string_view::npos && slash < colon)) return true;
    for (size_t i = 0; i < colon; ++i) {
        if (!is_scheme_char(reference[i], i == 0)) return true;
    }
    return false;
}

bool stays_below_base(std::string_view reference) {
    // The query and fragment are cut before decoding, so an encoded "%3F" still counts as part of
    // the path. Splitting happens after decoding, so that "%2e%2e" and "%2F" are seen as the ".."
    // and '/' they stand for. A bad escape answers false.
    std::string_view path = reference.substr(0, reference.find_first_of("?#"));
    auto decoded = percent_decode(path);
    if (!decoded) return false;
    int64_t depth = 0;
    std::string_view rest = *decoded;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg == "..") {
            // Checked at every step and not just at the end: "../a" would finish at depth 0 but
            // has already left the base, while "a/../b" goes 1, 0, 1 and passes.
            if (--depth < 0) return false;
        } else if (!seg.empty() && seg != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps c >> 4 within 0..15 for bytes above 0x7F; a signed char could give a
    // negative index. Multi-byte UTF-8 is escaped byte by byte.
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string escape_url_path(std::string_view path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // '%' has to be escaped too, or a key that contains "%20" as plain text would read back
        // with a space; it becomes "%2520". Bytes above 0x7F pass through unchanged.
        if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c == 0x7F) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Result<Url> parse_table_location(std::string_view location) {
    std::string text(location);
    if (text.empty() || text.back() != '/') text += '/';
    // The '/' belongs at the end of the path: appended after a query or fragment it would leave the
    // last segment a file name, and the log would be looked for in the parent directory.
    auto url = Url::parse(location);
    // A one-letter scheme is taken for a drive letter: "C:/data" parses with the scheme "c" and
    // goes on to the local branch.
    if (url && url->scheme.size() > 1 && url->scheme != "file") {
        // A query or fragment names no object; the table is the path alone, as for local files.
        url->query.clear();
        if (url->path.empty() || url->path.back() != '/') url->path += '/';
        return url;
    }

    std::string local;
    if (url && url->scheme == "file") {
        if (!url->authority.empty() && url->authority != "localhost") {
            return fail(ErrorKind::InvalidArgument, "file URL with a remote host is not supported: " + std::string(location));
        }
        auto decoded = url->decoded_path();
        if (!decoded) return std::unexpected(decoded.error());
        local = *decoded;
    } else {
        // The plain path is taken from the original text and not from the parsed URL, so '?', '#'
        // and '%' in it are ordinary file name characters.
        local = text;
    }
    std::error_code ec;
    std::filesystem::path p(local);
    // With an error code, exists answers false on failure as well, so a path that cannot be
    // examined is also reported as not found.
    if (!std::filesystem::exists(p, ec)) {
        return fail(ErrorKind::NotFound, "Path does not exist: " + local);
    }
    // Symbolic links and dot segments are resolved here, so different spellings of one directory
    // end in the same URL.
    auto canonical = std::filesystem::canonical(p, ec);
    if (ec) return fail(ErrorKind::Io, "cannot make path canonical: " + local + ": " + ec.message());
    std::string abs = canonical.string();
    if (abs.empty() || abs.back() != '/') abs += '/';
    Url out;
    out.scheme = "file";
    // The canonical path is plain text, while Url::path holds encoded text: "/tmp/a b/" becomes
    // "/tmp/a%20b/", and decoded_path turns it back.
    out.path = percent_encode_path(abs);
    return out;
}

}  // namespace quorvel::delta::kernel
