/*
 * Builds the client's error values and renders them as a readable message, a structured debug form
 * or a short category name. Every factory goes through one builder, which starts from a default
 * error and sets only the fields its kind uses; the kind then decides which of those fields the
 * renderers read. A server error leaves its rendering to the token record it holds. Debug forms
 * quote and escape free text, while display forms insert it unchanged.
 */
#include "tds_client/tds/error.hpp"

#include <format>

namespace quorvel::tds {

// The returned views point at string literals, so they stay valid for the whole run. debug()
// prints these names, so renaming one changes the debug text of Io errors.
std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast. The switch
  // has no default label, so compilers that warn about unhandled enumerators can point at a newly
  // added kind.
  return "Other";
}

IoKind io_kind_from_errc(std::error_code ec) {
  // Platform codes are first mapped to their portable condition, because the raw numbers differ
  // between systems and the comparisons below are against std::errc.
  const auto cond = ec.default_error_condition();
  if (cond == std::errc::connection_reset) return IoKind::ConnectionReset;
  if (cond == std::errc::connection_refused) return IoKind::ConnectionRefused;
  if (cond == std::errc::connection_aborted) return IoKind::ConnectionAborted;
  if (cond == std::errc::broken_pipe) return IoKind::BrokenPipe;
  if (cond == std::errc::timed_out) return IoKind::TimedOut;
  if (cond == std::errc::invalid_argument) return IoKind::InvalidInput;
  // Every other code ends here, including a zero code that means success. UnexpectedEof and
  // InvalidData are not produced by this mapping; code that detects them names the kind itself.
  return IoKind::Other;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range test below. With
  // a signed char they would be negative, and each byte of a UTF-8 sequence would be escaped
  // instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += std::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string TokenError::display() const {
  // The one-byte state and class_ are formatted as numbers, since std::format treats unsigned char
  // as an integer and not as a character.
  return std::format("'{}' on server {} executing {} on line {} (code: {}, state: {}, class: {})", message, server,
                     procedure, line, code, state, class_);
}

std::string TokenError::debug() const {
  // The three strings go through debug_quote, so a quote or line break in server text cannot blur
  // where a field ends.
  return std::format("TokenError {{ code: {}, state: {}, class: {}, message: {}, server: {}, procedure: {}, line: {} }}",
                     code, state, class_, debug_quote(message), debug_quote(server), debug_quote(procedure), line);
}

namespace {
std::string_view parse_int_text(ParseIntKind kind) {
  switch (kind) {
    case ParseIntKind::Empty: return "cannot parse integer from empty string";
    case ParseIntKind::InvalidDigit: return "invalid digit found in string";
    case ParseIntKind::PosOverflow: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}
std::string_view parse_int_name(ParseIntKind kind) {
  switch (kind) {
    case ParseIntKind::Empty: return "Empty";
    case ParseIntKind::InvalidDigit: return "InvalidDigit";
    case ParseIntKind::PosOverflow: return "PosOverflow";
  }
  return "InvalidDigit";
}
}  // namespace

// The factories need private access; a tiny builder keeps them short.
struct TdsErrorBuilder {
  // Fields that the kind does not use keep their defaults. The defaulted equality compares every
  // field, so this is what makes two errors of the same kind and content equal.
  static TdsError make(TdsError::Kind kind, std::string text) {
    TdsError e;
    e.kind_ = kind;
    e.text_ = std::move(text);
    return e;
  }
  // The setters below change the error in place and do not check its kind; each factory must pick
  // the setter that matches the kind it passed to make().
  static TdsError& io(TdsError& e, IoKind k) { e.io_kind_ = k; return e; }
  static TdsError& parse(TdsError& e, ParseIntKind k) { e.parse_kind_ = k; return e; }
  static TdsError& port(TdsError& e, std::uint16_t p) { e.port_ = p; return e; }
  static TdsError& token(TdsError& e, TokenError t) { e.token_ = std::move(t); return e; }
};

namespace {
TdsError with_text(TdsError::Kind kind, std::string text) { return TdsErrorBuilder::make(kind, std::move(text)); }
}  // namespace

TdsError TdsError::io(IoKind kind, std::string message) {
  auto e = with_text(Kind::Io, std::move(message));
  TdsErrorBuilder::io(e, kind);
  return e;
}
// The kind is the portable classification, while the text is the message of the original code, so
// a code that maps to Other still says what happened.
TdsError TdsError::from_error_code(std::error_code ec) { return io(io_kind_from_errc(ec), ec.message()); }
TdsError TdsError::protocol(std::string text) { return with_text(Kind::Protocol, std::move(text)); }
TdsError TdsError::encoding(std::string text) { return with_text(Kind::Encoding, std::move(text)); }
TdsError TdsError::conversion(std::string text) { return with_text(Kind::Conversion, std::move(text)); }
// The two encoding kinds carry no text; their renderers return fixed strings.
TdsError TdsError::utf8() { return with_text(Kind::Utf8, {}); }
TdsError TdsError::utf16() { return with_text(Kind::Utf16, {}); }
TdsError TdsError::parse_int(ParseIntKind kind) {
  auto e = with_text(Kind::ParseInt, {});
  TdsErrorBuilder::parse(e, kind);
  return e;
}
TdsError TdsError::server(TokenError token) {
  auto e = with_text(Kind::Server, {});
  TdsErrorBuilder::token(e, std::move(token));
  return e;
}
TdsError TdsError::tls(std::string text) { return with_text(Kind::Tls, std::move(text)); }
TdsError TdsError::routing(std::string host, std::uint16_t port) {
  // The host travels in the shared text field and only the port has a field of its own, so text()
  // on a Routing error returns the host.
  auto e = with_text(Kind::Routing, std::move(host));
  TdsErrorBuilder::port(e, port);
  return e;
}
TdsError TdsError::bulk_input(std::string text) { return with_text(Kind::BulkInput, std::move(text)); }

std::string TdsError::display() const {
  switch (kind_) {
    case Kind::Io: return "An error occured during the attempt of performing I/O: " + text_;
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::Encoding: return "Encoding error: " + text_;
    case Kind::Conversion: return "Conversion error: " + text_;
    case Kind::Utf8: return "UTF-8 error";
    case Kind::Utf16: return "UTF-16 error";
    case Kind::ParseInt: return std::format("Error parsing an integer: {}", parse_int_text(parse_kind_));
    // The token's own text already names the server, procedure and line, so only a prefix is added
    // here.
    case Kind::Server: return "Token error: " + token_.display();
    case Kind::Tls: return "Error forming TLS connection: " + text_;
    case Kind::Routing: return std::format("Server requested a connection to an alternative address: `{}:{}`", text_, port_);
    case Kind::BulkInput: return "BULK UPLOAD input failure: " + text_;
  }
  // Only a kind outside the enumerators gets here and yields an empty string.
  return {};
}

std::string TdsError::debug() const {
  switch (kind_) {
    case Kind::Io: return std::format("Io {{ kind: {}, message: {} }}", io_kind_name(io_kind_), debug_quote(text_));
    case Kind::Protocol: return std::format("Protocol({})", debug_quote(text_));
    case Kind::Encoding: return std::format("Encoding({})", debug_quote(text_));
    case Kind::Conversion: return std::format("Conversion({})", debug_quote(text_));
    case Kind::Utf8: return "Utf8";
    case Kind::Utf16: return "Utf16";
    // The nested form wraps the name, so an empty input prints as ParseInt(ParseIntError { kind:
    // Empty }).
    case Kind::ParseInt: return std::format("ParseInt(ParseIntError {{ kind: {} }})", parse_int_name(parse_kind_));
    case Kind::Server: return std::format("Server({})", token_.debug());
    case Kind::Tls: return std::format("Tls({})", debug_quote(text_));
    case Kind::Routing: return std::format("Routing {{ host: {}, port: {} }}", debug_quote(text_), port_);
    case Kind::BulkInput: return std::format("BulkInput({})", debug_quote(text_));
  }
  return {};
}

std::string_view TdsError::category() const {
  switch (kind_) {
    case Kind::Io: return "io";
    case Kind::Protocol: return "protocol";
    case Kind::Encoding: return "encoding";
    case Kind::Conversion: return "conversion";
    case Kind::Utf8: return "utf8";
    case Kind::Utf16: return "utf16";
    case Kind::ParseInt: return "parse_int";
    case Kind::Server: return "server";
    case Kind::Tls: return "tls";
    case Kind::Routing: return "routing";
    case Kind::BulkInput: return "bulk_input";
  }
  // The fallback matches the default of kind_, so an out-of-range kind is counted with protocol
  // errors.
  return "protocol";
}

std::string_view error_category(const TdsError& error) { return error.category(); }
// Appends to the sink and keeps what it already holds, so a caller can build a longer message
// around the error.
void fmt_tds_error(const TdsError& error, std::string& sink) { sink += error.display(); }

}  // namespace quorvel::tds
