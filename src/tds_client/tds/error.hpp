#pragma once
// The one error type of the TDS codec and client, and the server's ERROR token record.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quorvel::tds {

// I/O failure kinds; names match the debug form callers print.
enum class IoKind : std::uint8_t {
  UnexpectedEof,
  ConnectionReset,
  ConnectionRefused,
  ConnectionAborted,
  BrokenPipe,
  TimedOut,
  InvalidData,
  InvalidInput,
  Other,
};
std::string_view io_kind_name(IoKind kind);
IoKind io_kind_from_errc(std::error_code ec);

// Why an integer text did not parse.
enum class ParseIntKind : std::uint8_t { Empty, InvalidDigit, PosOverflow };

// Content of a server ERROR token.
struct TokenError {
  std::uint32_t code = 0;
  std::uint8_t state = 0;
  std::uint8_t class_ = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;

  std::string display() const;
  std::string debug() const;
  bool operator==(const TokenError&) const = default;
};

class TdsError {
 public:
  // Variant order is the category order below.
  enum class Kind : std::uint8_t { Io, Protocol, Encoding, Conversion, Utf8, Utf16, ParseInt, Server, Tls, Routing, BulkInput };

  static TdsError io(IoKind kind, std::string message);
  static TdsError from_error_code(std::error_code ec);  // Io with the code's kind and text
  static TdsError protocol(std::string text);
  static TdsError encoding(std::string text);
  static TdsError conversion(std::string text);
  static TdsError utf8();
  static TdsError utf16();
  static TdsError parse_int(ParseIntKind kind);
  static TdsError server(TokenError token);
  static TdsError tls(std::string text);
  static TdsError routing(std::string host, std::uint16_t port);
  static TdsError bulk_input(std::string text);

  Kind kind() const { return kind_; }
  IoKind io_kind() const { return io_kind_; }
  ParseIntKind parse_int_kind() const { return parse_kind_; }
  // Message of Io, text of Protocol/Encoding/Conversion/Tls/BulkInput, host of Routing.
  const std::string& text() const { return text_; }
  std::uint16_t port() const { return port_; }
  const TokenError& token() const { return token_; }

  std::string display() const;
  std::string debug() const;
  std::string_view category() const;

  bool operator==(const TdsError&) const = default;

 private:
  friend struct TdsErrorBuilder;
  Kind kind_ = Kind::Protocol;
  IoKind io_kind_ = IoKind::Other;
  ParseIntKind parse_kind_ = ParseIntKind::Empty;
  std::uint16_t port_ = 0;
  std::string text_;
  TokenError token_;
};

std::string_view error_category(const TdsError& error);
void fmt_tds_error(const TdsError& error, std::string& sink);

// Rust-style quoted, escaped text as debug forms show it.
std::string debug_quote(std::string_view text);

}  // namespace quorvel::tds
