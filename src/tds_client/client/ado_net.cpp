#include "tds_client/client/ado_net.hpp"

#include <cctype>
#include <format>

namespace quorvel::tds_client::client {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string faulty_at(std::size_t index) {
    return std::format("Connection string: malformed text starting at index {}.",
                       index);
}

}  // namespace

std::expected<AdoPairs, std::string> parse_ado_pairs(std::string_view text) {
    AdoPairs pairs;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::size_t start = i;
        while (i < n && (is_blank(text[i]) || text[i] == ';')) ++i;
        if (i >= n) break;
        // Key: up to a single '='; "==" is a literal '=' inside the key.
        std::string key;
        bool found_eq = false;
        while (i < n) {
            if (text[i] == '=') {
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
        if (!found_eq || key.empty()) return std::unexpected(faulty_at(start));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

        while (i < n && is_blank(text[i])) ++i;
        std::string value;
        if (i < n && (text[i] == '"' || text[i] == '\'')) {
            const char quote = text[i];
            const std::size_t open = i++;
            bool closed = false;
            while (i < n) {
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            if (!closed) return std::unexpected(faulty_at(open));
            while (i < n && is_blank(text[i])) ++i;
            if (i < n && text[i] != ';') return std::unexpected(faulty_at(i));
        } else {
            const std::size_t vstart = i;
            while (i < n && text[i] != ';') ++i;
            value = trim(text.substr(vstart, i - vstart));
        }
        pairs.insert_or_assign(std::move(key), std::move(value));
        if (i < n && text[i] == ';') ++i;
    }
    return pairs;
}

}  // namespace quorvel::tds_client::client
