#pragma once
// Texts shown by the reprs. Everything here needs the interpreter lock.
#include <string>
#include <string_view>

namespace quorvel::python_binding {

// The value in double quotes: \" \\ \t \r \n \0 escaped, and every other character that Python's
// str.isprintable() rejects (controls, format characters, separators other than the space,
// surrogates, private-use and unassigned code points) as \u{hex}.
std::string repr_quoted(std::string_view utf8);

// A value a repr shows: credentials redacted as in every outgoing text, then quoted.
std::string repr_shown(std::string_view text);

// A storage location a repr shows: query, fragment and user information dropped, credentials
// redacted, then quoted.
std::string repr_shown_uri(std::string_view uri);

}  // namespace quorvel::python_binding
