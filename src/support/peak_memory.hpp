#pragma once
// The process's own peak resident set (VmHWM of /proc/self/status), in KiB; absent where it cannot
// be read. Unlike getrusage's ru_maxrss it starts over at exec: a tool started by a large parent
// does not report the parent's peak.
#include <cstdint>
#include <optional>

namespace quorvel::support {

std::optional<std::uint64_t> peak_resident_kib();

}  // namespace quorvel::support
