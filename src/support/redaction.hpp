#pragma once
// Escaping of outgoing texts and removal of credentials from them.
//
// Every text that leaves the system (error messages, report values, log fields) goes through one of
// these. All functions are pure and never fail; input is treated as UTF-8 (invalid bytes are escaped
// as \u{fffd}, never passed through).
#include <concepts>
#include <string>
#include <string_view>

namespace quorvel::support {

// The marker that replaces a redacted word or value.
inline constexpr std::string_view kRedacted = "<redacted>";

// Tab/CR/LF become \t \r \n; backslash and both quotes get a backslash; printable ASCII stays;
// every other character becomes \u{hex} (lower-case, no leading zeros).
std::string escape_text(std::string_view text);

// Drops the query and fragment, then the user information of the authority; the result is escaped.
std::string redact_uri(std::string_view uri);

// One word: a URI is redacted first; a word naming a credential becomes "<redacted>".
std::string redact_text(std::string_view word);

// A free message: escaped; any SQL statement words make the whole message "<redacted>"; credential
// values (also after "=", ":" or spaces, braces and quotes included) and credential words are
// replaced; white space runs collapse to one space.
std::string redact_message(std::string_view message);

// Replaces only credential values in a text, keeping its shape: `password=x` -> `password=<redacted>`,
// `PWD={a;b}`, `Password = "a b"`, `pwd:x`, `AccountKey=...`, `sig=...`, `Bearer x`,
// `Authorization: Basic x`, and the user information of `scheme://user:pass@host`. No escaping, no
// SQL rule. Used for texts that must stay readable (error messages shown to Python, report errors).
std::string redact_secrets(std::string_view text);

// True when redact_secrets would change the text (cheap pre-check for hot paths).
bool may_hold_secret(std::string_view text);

// redact_message of a value's display text.
template <class T>
  requires requires(const T& v) {
    { v.display() } -> std::convertible_to<std::string_view>;
  }
std::string redacted_display(const T& value) {
  const auto text = value.display();
  return redact_message(std::string_view(text));
}

}  // namespace quorvel::support
