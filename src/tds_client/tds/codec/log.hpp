#pragma once
// Plain log lines of the codec (kept behind one seam so the logging facility can be swapped in).

#include <cstdint>
#include <string_view>

namespace quorvel::tds::log {

// TRACE "Reading a {type} ({length} bytes)" under varnix::tds::codec::decode.
void reading_packet(std::string_view type_name, std::uint16_t length);

}  // namespace quorvel::tds::log
