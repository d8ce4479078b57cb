#include "support/peak_memory.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvel::support {

std::optional<std::uint64_t> status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(field)) continue;
    const auto digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(line.data() + digits, line.data() + line.size(), kib);
    if (ec != std::errc()) return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> resident_kib() { return status_kib("VmRSS:"); }

std::optional<std::uint64_t> peak_resident_kib() { return status_kib("VmHWM:"); }

}  // namespace quorvel::support
