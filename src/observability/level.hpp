#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::observability {

// Ordered from most to least verbose: an event passes a threshold when its level >= the threshold.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// Case-insensitive "trace".."error"; "off" is not a level (see Filter).
std::optional<Level> parse_level(std::string_view word) noexcept;

}  // namespace quorvel::observability
