#pragma once
// Splitter for ADO.NET-style connection strings: `key=value` pairs separated by ';'.
// Keys are trimmed, lower-cased, and may contain '=' written as "=="; values are trimmed and may be
// quoted with '"' or '\'' (a doubled quote inside stands for one), or braced as in ODBC: a value
// that begins with '{' runs to the matching '}' ("}}" inside stands for one '}') and may hold ';'.
// An error names the key (when one was read) and the rule the text broke, never any part of a
// value, because values carry passwords.
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace quorvel::tds_client::client {

using AdoPairs = std::map<std::string, std::string>;  // lower-case key -> value; the later one wins

std::expected<AdoPairs, std::string> parse_ado_pairs(std::string_view text);

}  // namespace quorvel::tds_client::client
