#include "tds_client/tds/codec/log.hpp"

namespace quorvel::tds::log {

void reading_packet(std::string_view, std::uint16_t) {}

}  // namespace quorvel::tds::log
