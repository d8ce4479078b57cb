/*
 * Pins the exact strings that TdsError and TokenError produce, along with the category and the
 * IoKind they report. Errors are built through the factory functions, then their display, category
 * and debug forms are compared literally with the expected text. A change of wording, field order
 * or punctuation in the error code therefore fails here. The server error wraps a TokenError, so
 * its text is tested against the token's own display form.
 */
#include "tds_client/tds/error.hpp"

#include <gtest/gtest.h>

namespace quorvel::tds {
namespace {

TEST(TdsError, DisplayAndCategory) {
  struct Case {
    TdsError error;
    const char* display;
    const char* category;
  } cases[] = {
      {TdsError::io(IoKind::ConnectionReset, "reset by peer"),
       "An error occured during the attempt of performing I/O: reset by peer", "io"},
      {TdsError::protocol("x"), "Protocol error: x", "protocol"},
      {TdsError::encoding("x"), "Encoding error: x", "encoding"},
      {TdsError::conversion("x"), "Conversion error: x", "conversion"},
      {TdsError::utf8(), "UTF-8 error", "utf8"},
      {TdsError::utf16(), "UTF-16 error", "utf16"},
      {TdsError::parse_int(ParseIntKind::InvalidDigit), "Error parsing an integer: invalid digit found in string", "parse_int"},
      {TdsError::tls("bad cert"), "Error forming TLS connection: bad cert", "tls"},
      {TdsError::routing("db2", 1433), "Server requested a connection to an alternative address: `db2:1433`", "routing"},
      {TdsError::bulk_input("x"), "BULK UPLOAD input failure: x", "bulk_input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(error_category(c.error), c.category);
  }
}

TEST(TdsError, ServerTokenError) {
  TokenError t{208, 1, 16, "Invalid object name 'x'.", "srv", "", 3};
  // The empty procedure name still takes its place in the sentence, which leaves two spaces
  // between "executing" and "on".
  EXPECT_EQ(t.display(), "'Invalid object name 'x'.' on server srv executing  on line 3 (code: 208, state: 1, class: 16)");
  auto e = TdsError::server(t);
  EXPECT_EQ(e.display(), "Token error: " + t.display());
  EXPECT_EQ(e.category(), "server");
  EXPECT_EQ(e.debug(),
            "Server(TokenError { code: 208, state: 1, class: 16, message: \"Invalid object name 'x'.\", server: \"srv\", "
            "procedure: \"\", line: 3 })");
}

TEST(TdsError, DebugForms) {
  EXPECT_EQ(TdsError::io(IoKind::UnexpectedEof, "eof").debug(), "Io { kind: UnexpectedEof, message: \"eof\" }");
  // A double quote inside the message gets a backslash in debug output, so a"b prints as "a\"b"
  // within the parentheses.
  EXPECT_EQ(TdsError::protocol("a\"b").debug(), "Protocol(\"a\\\"b\")");
  // No payload means no parentheses or braces, just the bare kind name.
  EXPECT_EQ(TdsError::utf16().debug(), "Utf16");
  EXPECT_EQ(TdsError::routing("h", 1).debug(), "Routing { host: \"h\", port: 1 }");
}

TEST(TdsError, FromErrorCode) {
  auto e = TdsError::from_error_code(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(e.io_kind(), IoKind::ConnectionReset);
  EXPECT_EQ(e.category(), "io");
}

}  // namespace
}  // namespace quorvel::tds
