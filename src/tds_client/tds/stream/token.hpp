#pragma once
// The token stream of one server reply, over the connection's message bytes.
//
// It does no I/O: the client appends each received packet's payload to the message buffer, sets
// `flushed` when that packet carried end-of-message, and calls next() until End:
//
//   TokenStream stream;
//   for (;;) {
//     auto step = stream.next(conn.message, conn.flushed, conn.tokens);
//     if (auto* p = std::get_if<TokenStream::Pending>(&step)) { read packets until conn.message.size()
//                                                                >= p->needed or end of message; continue; }
//     if (std::holds_alternative<TokenStream::End>(step)) break;
//     if (auto* e = std::get_if<TdsError>(&step)) return *e;     // the stream is finished
//     handle(std::get<ReceivedToken>(step));
//   }
//
// A reply that carried ERROR tokens yields them as tokens and ends with TdsError::Server holding
// the first one.

#include <cstddef>
#include <optional>
#include <variant>

#include "tds_client/tds/codec/buffer.hpp"
#include "tds_client/tds/codec/token/context.hpp"
#include "tds_client/tds/codec/token/tokens.hpp"

namespace quorvel::tds {

class TokenStream {
 public:
  struct Pending {
    std::size_t needed;  // the message buffer must hold at least this many bytes
  };
  struct End {};
  using Step = std::variant<ReceivedToken, TdsError, Pending, End>;

  Step next(ReceiveBuffer& message, bool flushed, TokenContext& ctx);

  bool finished() const { return finished_; }
  const std::optional<TokenError>& first_error() const { return first_error_; }

 private:
  std::optional<TokenError> first_error_;
  bool finished_ = false;
};

}  // namespace quorvel::tds
