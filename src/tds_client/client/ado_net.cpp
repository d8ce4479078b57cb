/*
 * Parses an ADO.NET style connection string of `key=value` pairs separated by semicolons. One
 * index moves forward through the text: the parser reads a key, then a quoted, braced or plain
 * value, and stores the pair. The first malformed pair ends the parse with a message, and the
 * pairs read so far are discarded.
 */
#include "tds_client/client/ado_net.hpp"

#include <cctype>
#include <format>

namespace quorvel::tds_client::client {

namespace {

// A fixed ASCII set, so unlike std::isspace it does not vary with the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string refused(std::string_view rule) { return std::format("Connection string: {}", rule); }

// Names the key and the broken rule but not the value, which may be a password.
std::string refused_key(std::string_view key, std::string_view rule) {
    return std::format("Connection string: key `{}`: {}", key, rule);
}

// Reads a value enclosed by `open`..`close` (a doubled `close` inside stands for one) from text[i],
// which is `open`; i ends after the closing character. False when it never closes.
bool read_enclosed(std::string_view text, std::size_t& i, char close, std::string& value) {
    // Steps over the opening character. Only the closing one is doubled: `"a""b"` reads as a"b,
    // and in `{a{b}}c}` the inner '{' is plain text, giving a{b}c.
    ++i;
    while (i < text.size()) {
        if (text[i] == close) {
            if (i + 1 < text.size() && text[i + 1] == close) {
                value += close;
                i += 2;
                continue;
            }
            ++i;
            return true;
        }
        value += text[i++];
    }
    // `i` is now at the end of the text and `value` holds a partial read, which the caller must
    // not use.
    return false;
}

}  // namespace

std::expected<AdoPairs, std::string> parse_ado_pairs(std::string_view text) {
    AdoPairs pairs;
    std::size_t i = 0;
    std::size_t pair = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && (is_blank(text[i]) || text[i] == ';')) ++i;
        if (i >= n) break;
        // Counts from 1 and skips empty pairs, while the index reported with it counts from 0: in
        // ";;A=1;B" the faulty B is pair 2 at index 6.
        ++pair;
        const std::size_t start = i;
        // Key: up to a single '='; "==" is a literal '=' inside the key.
        std::string key;
        bool found_eq = false;
        while (i < n) {
            if (text[i] == '=') {
                // "a==b=c" gives the key "a=b" and the value "c". It follows that "a==1" has no
                // separator at all and is refused.
                if (i + 1 < n && text[i + 1] == '=') {
                    key += '=';
                    i += 2;
                    continue;
                }
                found_eq = true;
                ++i;
                break;
            }
            if (text[i] == ';') break;
            key += text[i++];
        }
        key = trim(key);
        // Without '=' the text read may be part of a value: it is never named.
        if (!found_eq) return std::unexpected(refused(std::format("pair {} (at index {}) has no '='", pair, start)));
        if (key.empty()) return std::unexpected(refused(std::format("pair {} (at index {}) has no key", pair, start)));
        // Lower case makes keys that differ only in case the same entry. The cast to unsigned char
        // is needed because std::tolower is undefined for negative values other than EOF.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

        while (i < n && is_blank(text[i])) ++i;
        std::string value;
        // Quotes and braces enclose only at the start of a value; later on they are ordinary
        // characters. Enclosing is how a value keeps a ';' or its outer blanks.
        if (i < n && (text[i] == '"' || text[i] == '\'' || text[i] == '{')) {
            const char open = text[i];
            const bool braced = open == '{';
            if (!read_enclosed(text, i, braced ? '}' : open, value)) {
                return std::unexpected(refused_key(key, braced ? "braced value is not closed by '}'"
                                                               : "quoted value is not closed by its quote"));
            }
            while (i < n && is_blank(text[i])) ++i;
            if (i < n && text[i] != ';') {
                return std::unexpected(refused_key(key, braced ? "text follows the closing '}' of the value"
                                                               : "text follows the closing quote of the value"));
            }
        } else {
            // A plain value runs to the next ';', so it may contain '='. It may also be empty:
            // "A=;" stores an empty value under "a".
            const std::size_t vstart = i;
            while (i < n && text[i] != ';') ++i;
            value = trim(text.substr(vstart, i - vstart));
        }
        // The last duplicate wins: "A=1;a=2" leaves "a" with "2".
        pairs.insert_or_assign(std::move(key), std::move(value));
        if (i < n && text[i] == ';') ++i;
    }
    return pairs;
}

}  // namespace quorvel::tds_client::client
