#pragma once
// Decoding one token of a server reply from the front of the message bytes.

#include <cstddef>

#include "tds_client/tds/codec/bytes.hpp"
#include "tds_client/tds/codec/token/context.hpp"
#include "tds_client/tds/codec/token/tokens.hpp"

namespace quorvel::tds {

struct DecodedToken {
  ReceivedToken token;
  std::size_t consumed = 0;  // bytes of `bytes` the token occupied
};

// Decodes the token at the front of `bytes`. On success the context has been updated (COLMETADATA,
// ENVCHANGE) and the token's telemetry emitted. Incomplete means the token is not all there yet:
// nothing changed, call again with at least `needed` bytes. An error leaves the context unchanged.
Decoded<DecodedToken> decode_token(ByteSpan bytes, TokenContext& ctx);

// The pieces, for RETURNVALUE and for tests.
Decoded<ColumnBaseMetaData> decode_column_base_metadata(Reader& r);
Decoded<EnvChangeToken> decode_env_change(Reader& r);

}  // namespace quorvel::tds
