#include "support/redaction.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::support {
namespace {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Decodes one UTF-8 scalar at `pos`; returns the code point and its byte length, or nullopt for an
// invalid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

void append_unicode_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// Words that mark a whole word as a credential (redact_text). The first eight are the system's own
// list; the rest cover further shapes users write (connection strings, signed URLs, auth headers).
constexpr std::array<std::string_view, 19> kCredentialWords = {
    "access_key", "accesskey", "credential", "password", "pwd=", "secret", "session_token", "token=",
    "pwd:", "token:", "accountkey", "account_key", "sharedaccesskey", "sig=", "sig:", "signature=",
    "bearer", "apikey", "api_key"};

constexpr std::array<std::string_view, 5> kSqlWords = {"select ", "insert ", "update ", "delete ", "merge "};

// Keys whose value (after optional blanks, "=" or ":", optional blanks) is a secret.
constexpr std::array<std::string_view, 17> kSecretKeys = {
    "password", "passwd", "pwd", "accountkey", "account_key", "access_key", "accesskey", "secret",
    "token", "sig", "signature", "sharedaccesskey", "api_key", "apikey", "private_key", "credential",
    "authorization"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_value_end(char c) {
  return is_blank(c) || c == ';' || c == '&' || c == ',' || c == '`' || c == '"' || c == '\'' || c == ')' ||
         c == ']' || c == '>';
}

// End (exclusive) of the value starting at `v` in `text`.
std::size_t value_end(std::string_view text, std::size_t v, bool to_statement_end) {
  const std::size_t n = text.size();
  if (v >= n) return v;
  if (to_statement_end) {
    std::size_t e = v;
    while (e < n && text[e] != ';' && text[e] != '\n' && text[e] != '\r') ++e;
    return e;
  }
  const char c = text[v];
  if (c == '{') {  // ADO.NET braces: "}}" is an escaped brace inside the value
    std::size_t e = v + 1;
    while (e < n) {
      if (text[e] == '}') {
        if (e + 1 < n && text[e + 1] == '}') {
          e += 2;
          continue;
        }
        return e + 1;
      }
      ++e;
    }
    return n;
  }
  if (c == '"' || c == '\'') {
    const auto close = text.find(c, v + 1);
    return close == std::string_view::npos ? n : close + 1;
  }
  if (c == '\\' && v + 1 < n && (text[v + 1] == '"' || text[v + 1] == '\'')) {  // escaped quote
    const char q[3] = {'\\', text[v + 1], '\0'};
    const auto close = text.find(std::string_view(q, 2), v + 2);
    return close == std::string_view::npos ? n : close + 2;
  }
  std::size_t e = v;
  while (e < n && !is_value_end(text[e])) ++e;
  return e;
}

struct Cut {
  std::size_t begin;
  std::size_t end;
  bool drop = false;  // URI user information is removed, not marked
};

// Spans of `text` that hold secret values or URI user information.
bool contains_bearer(std::string_view text) {
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    if (ascii_lower(text[i]) != 'b') continue;
    bool match = true;
    for (std::size_t k = 1; k < 6 && match; ++k) match = ascii_lower(text[i + k]) == "bearer"[k];
    if (match) return true;
  }
  return false;
}

constexpr bool key_may_start_with(char lower_c) {
  // First letters of kSecretKeys.
  switch (lower_c) {
    case 'p': case 'a': case 's': case 't': case 'c': return true;
    default: return false;
  }
}

static_assert([] {
  for (const auto key : kSecretKeys) {
    if (!key_may_start_with(key[0])) return false;
  }
  return true;
}());

std::vector<Cut> find_secrets(std::string_view text) {
  std::vector<Cut> cuts;
  // Every shape needs "=" or ":" (keys and URIs) or the word bearer; most texts have none.
  if (text.find_first_of("=:") == std::string_view::npos && !contains_bearer(text)) return cuts;
  const std::string lower = lower_copy(text);
  const std::string_view lo(lower);
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    std::optional<Cut> found;
    // URI user information: "scheme://user:pass@host".
    if (lo.compare(pos, 3, "://") == 0) {
      const std::size_t a = pos + 3;
      std::size_t e = a;
      std::size_t at = std::string_view::npos;
      bool slash = false;
      bool colon = false;
      while (e < n && !is_blank(text[e]) && text[e] != '`' && text[e] != '"' && text[e] != '\'' && text[e] != '?' &&
             text[e] != '#') {
        if (text[e] == '@' && (!slash || colon)) at = e;
        if (text[e] == '/') slash = true;
        if (text[e] == ':' && !slash) colon = true;
        ++e;
      }
      if (at != std::string_view::npos) found = Cut{a, at + 1, true};
      if (found) {
        cuts.push_back(*found);
        pos = found->end;
        continue;
      }
      pos = a;
      continue;
    }
    // "Bearer <token>".
    if (lo.compare(pos, 6, "bearer") == 0 && pos + 6 < n && is_blank(text[pos + 6])) {
      std::size_t v = pos + 6;
      while (v < n && is_blank(text[v])) ++v;
      const std::size_t e = value_end(text, v, false);
      if (e > v && text.substr(v, kRedacted.size()) != kRedacted) {
        cuts.push_back({v, e});
        pos = e;
        continue;
      }
    }
    for (const auto key : kSecretKeys) {
      if (!key_may_start_with(lo[pos])) break;
      if (lo.compare(pos, key.size(), key) != 0) continue;
      std::size_t s = pos + key.size();
      // A quoted key, as in JSON: "password": "x".
      if (s + 1 < n && text[s] == '\\' && (text[s + 1] == '"' || text[s + 1] == '\'')) {
        s += 2;
      } else if (s < n && (text[s] == '"' || text[s] == '\'')) {
        ++s;
      }
      while (s < n && (text[s] == ' ' || text[s] == '\t')) ++s;
      if (s >= n || (text[s] != '=' && text[s] != ':')) continue;
      std::size_t v = s + 1;
      while (v < n && (text[v] == ' ' || text[v] == '\t')) ++v;
      const bool header = key == "authorization";
      std::size_t e = value_end(text, v, header);
      // In a connection string ("...;Password=two words;...") an unquoted value runs to the next
      // ";" and may hold blanks; when one follows on the same line, the value is taken up to it.
      if (!header && text[s] == '=' && e < n && (text[e] == ' ' || text[e] == '\t')) {
        const std::size_t semi = text.find_first_of(";\r\n", e);
        if (semi != std::string_view::npos && text[semi] == ';') e = semi;
      }
      if (e > v && text.substr(v, kRedacted.size()) != kRedacted) {
        found = Cut{v, e};
        break;
      }
    }
    if (found) {
      cuts.push_back(*found);
      pos = found->end;
      continue;
    }
    ++pos;
  }
  return cuts;
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded) {
      append_unicode_escape(out, 0xFFFD);
      ++pos;
      continue;
    }
    const auto [cp, len] = *decoded;
    pos += len;
    switch (cp) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\'': out += "\\'"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else {
      append_unicode_escape(out, cp);
    }
  }
  return out;
}

std::string redact_uri(std::string_view uri) {
  const auto cut_at = uri.find_first_of("?#");
  const std::string_view cut = cut_at == std::string_view::npos ? uri : uri.substr(0, cut_at);
  const auto marker = cut.find("://");
  if (marker == std::string_view::npos) return escape_text(cut);
  const std::size_t auth_begin = marker + 3;
  const auto slash = cut.find('/', auth_begin);
  const std::size_t auth_end = slash == std::string_view::npos ? cut.size() : slash;
  const auto authority = cut.substr(auth_begin, auth_end - auth_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return escape_text(cut);
  std::string result(cut.substr(0, auth_begin));
  result += authority.substr(at + 1);
  result += cut.substr(auth_end);
  return escape_text(result);
}

std::string redact_text(std::string_view word) {
  std::string taken = word.find("://") != std::string_view::npos ? redact_uri(word) : std::string(word);
  const std::string lower = lower_copy(taken);
  for (const auto w : kCredentialWords) {
    if (lower.find(w) != std::string::npos) return std::string(kRedacted);
  }
  return taken;
}

std::string redact_secrets(std::string_view text) {
  const auto cuts = find_secrets(text);
  if (cuts.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& c : cuts) {
    out += text.substr(pos, c.begin - pos);
    if (!c.drop) out += kRedacted;
    pos = c.end;
  }
  out += text.substr(pos);
  return out;
}

bool may_hold_secret(std::string_view text) { return !find_secrets(text).empty(); }

std::string redact_message(std::string_view message) {
  const std::string escaped = escape_text(message);
  const std::string lower = lower_copy(escaped);
  for (const auto w : kSqlWords) {
    if (lower.find(w) != std::string::npos) return std::string(kRedacted);
  }
  const std::string scrubbed = redact_secrets(escaped);
  std::string out;
  std::size_t pos = 0;
  const std::string_view s(scrubbed);
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos >= s.size()) break;
    std::size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    if (!out.empty()) out += ' ';
    out += redact_text(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace quorvel::support
