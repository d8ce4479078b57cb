/*
 * Emits the codec's trace line for a packet being read, testing first whether the call site is
 * enabled so that a disabled level costs no string formatting.
 */
#include "tds_client/tds/codec/log.hpp"

#include <format>

#include "observability/log.hpp"

namespace quorvel::tds::log {
namespace obs = observability;

void reading_packet(std::string_view type_name, std::uint16_t length) {
  static constinit obs::Callsite site{"varnix::tds::codec::decode", obs::Level::Trace, "reading_packet"};
  if (!site.enabled()) return;
  const std::string message = std::format("Reading a {} ({} bytes)", type_name, length);
  const obs::Field fields[] = {{"message", message}};
  site.emit(fields);
}

}  // namespace quorvel::tds::log
