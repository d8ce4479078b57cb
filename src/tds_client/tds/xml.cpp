/*
 * Writes an XML value's text as a single length-prefixed chunk between a marker and a terminator.
 */
#include "tds_client/tds/xml.hpp"

#include "tds_client/tds/codec/bytes.hpp"

namespace quorvel::tds {

void encode_xml_data(const XmlData& value, std::vector<std::uint8_t>& out) {
  put_u64_le(out, 0xFFFFFFFFFFFFFFFEull);
  // A zero chunk length is the terminator, so empty text must not write a chunk.
  if (!value.data.empty()) {
    const std::size_t len_at = out.size();
    // Placeholder, filled in once the conversion has shown the UTF-16 length.
    put_u32_le(out, 0);
    const std::size_t units = put_utf16le(out, value.data);
    set_u32_le(out, len_at, static_cast<std::uint32_t>(units * 2));
  }
  put_u32_le(out, 0);
}

}  // namespace quorvel::tds
