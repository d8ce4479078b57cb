#pragma once
// The process's own resident set (VmRSS of /proc/self/status) and its peak (VmHWM), in KiB; absent
// where they cannot be read. Unlike getrusage's ru_maxrss the peak starts over at exec: a tool
// started by a large parent does not report the parent's peak.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::support {

// The KiB figure of one "Name:   1234 kB" line of /proc/self/status (`field` with its colon).
std::optional<std::uint64_t> status_kib(std::string_view field);

std::optional<std::uint64_t> resident_kib();
std::optional<std::uint64_t> peak_resident_kib();

}  // namespace quorvel::support
