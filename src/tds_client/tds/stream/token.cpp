/*
 * Decodes one token per call from the buffered reply and remembers the first server error until
 * the message is used up. Only decoded bytes are consumed, so a partial token stays buffered for
 * the next call.
 */
#include "tds_client/tds/stream/token.hpp"

#include "tds_client/tds/codec/token/decode.hpp"

namespace quorvel::tds {

TokenStream::Step TokenStream::next(ReceiveBuffer& message, bool flushed, TokenContext& ctx) {
  if (finished_) return End{};
  if (flushed && message.empty()) {
    // Set before the error is returned, so later calls give End and the error is reported once.
    finished_ = true;
    if (first_error_) {
      auto e = TdsError::server(std::move(*first_error_));
      first_error_.reset();
      return e;
    }
    return End{};
  }
  auto r = decode_token(message.view(), ctx);
  if (r) {
    message.consume(r->consumed);
    // Copied, because the token itself is moved to the caller next.
    if (const auto* e = r->token.get_if<TokenError>(); e && !first_error_) first_error_ = *e;
    return std::move(r->token);
  }
  if (const auto* inc = std::get_if<Incomplete>(&r.error())) {
    // The message has ended: no packet can complete the token.
    if (flushed) {
      finished_ = true;
      return TdsError::io(IoKind::UnexpectedEof, "No more packets in the wire");
    }
    return Pending{inc->needed};
  }
  finished_ = true;
  return std::get<TdsError>(std::move(r.error()));
}

}  // namespace quorvel::tds
