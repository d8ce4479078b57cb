#pragma once
// Code-page text for single- and multi-byte character columns, converted strictly (no
// replacement characters, no byte-order-mark handling).

#include <expected>
#include <string>
#include <string_view>

#include "tds_client/tds/codec/bytes.hpp"
#include "tds_client/tds/codec/type_info.hpp"

namespace quorvel::tds {

// Bytes in `enc` to UTF-8; Encoding "invalid sequence" on malformed input.
std::expected<std::string, TdsError> decode_text(TextEncoding enc, ByteSpan bytes);
// UTF-8 to `enc`, appended to `out`; Encoding "unrepresentable character" when a character has no
// mapping (nothing is appended then).
std::expected<void, TdsError> encode_text(TextEncoding enc, std::string_view utf8, Bytes& out);

}  // namespace quorvel::tds
