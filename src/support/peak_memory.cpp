#include "support/peak_memory.hpp"

#include <charconv>
#include <fstream>
#include <string>

namespace quorvel::support {

std::optional<std::uint64_t> peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    const auto digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(line.data() + digits, line.data() + line.size(), kib);
    if (ec != std::errc()) return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

}  // namespace quorvel::support
