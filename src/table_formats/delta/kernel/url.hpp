#pragma once
// Table locations: URLs and local paths. Paths inside the log are URI references (percent-encoded)
// that resolve against the table root URL.
#include <string>
#include <string_view>

#include "table_formats/delta/kernel/error.hpp"

namespace quorvel::delta::kernel {

struct Url {
    std::string scheme;     // lower case
    std::string authority;  // empty for file URLs ("file:///x")
    std::string path;       // percent-encoded, starts with '/' (or is empty)
    std::string query;      // without '?', kept only so that text() round-trips

    static Result<Url> parse(std::string_view text);
    std::string text() const;
    std::string host() const;  // authority without user information and port
    // RFC 3986 reference resolution (the reference may be absolute, rooted or relative).
    Result<Url> join(std::string_view reference) const;
    // The decoded path (what a local file system or object key needs).
    Result<std::string> decoded_path() const;
};

// "Table location" rule: a URL with a scheme longer than one letter that is not "file" is taken
// without its query and fragment, its path ending in '/'; anything else is a local path (plain, file
// URL, or drive-letter path) that must exist and is made absolute and canonical ("Path does not
// exist: <path>"). Either way the table is the directory the path names, whatever follows it.
Result<Url> parse_table_location(std::string_view location);

// A decoded object key as a URL path shows it: '%', '?', '#', space and control bytes escaped, so
// that the text reads back to the same key and no redaction cuts it short.
std::string escape_url_path(std::string_view path);

Result<std::string> percent_decode(std::string_view text);
// A reference with no scheme that does not start with '/': a path below the base it joins.
bool is_relative_reference(std::string_view reference);
// Whether a relative reference stays at or below its base once decoded: no ".." (plain or
// percent-encoded) climbs above where it starts.
bool stays_below_base(std::string_view reference);
// Encodes everything but RFC 3986 unreserved characters (and '/' when keep_slash), upper-case hex.
std::string percent_encode(std::string_view text, bool keep_slash);
// Encodes everything but unreserved characters and '/', for building file URLs from paths.
inline std::string percent_encode_path(std::string_view path) { return percent_encode(path, true); }

}  // namespace quorvel::delta::kernel
