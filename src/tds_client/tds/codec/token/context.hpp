#pragma once
// The connection state the token decoders read and write. The client's connection context holds
// one of these; decoders change it only when a token decodes completely.

#include <cstdint>
#include <memory>

#include "tds_client/tds/codec/login.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"

namespace quorvel::tds {

struct TokenContext {
  std::uint32_t tds_version = kTdsVersion74;
  std::uint32_t packet_size = 4096;             // written by ENVCHANGE packet size
  std::uint64_t transaction_descriptor = 0;     // written by ENVCHANGE transaction changes
  std::shared_ptr<const ColMetaDataToken> last_meta;  // current result metadata (COLMETADATA)
};

}  // namespace quorvel::tds
