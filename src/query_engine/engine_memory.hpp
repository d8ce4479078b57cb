#pragma once
// How much memory a session's engine may hold before it spills to its temporary directory, and how
// many threads it may run where the address space is limited.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/resource_limits.hpp"

namespace quorvel::query_engine {

// A memory bound and where it was read: "physical memory", "cgroup v2 <dir>/memory.max",
// "cgroup v1 <dir>/memory.limit_in_bytes", "RLIMIT_AS".
struct MemoryBound {
  std::uint64_t bytes = 0;
  std::string source;

  friend bool operator==(const MemoryBound&, const MemoryBound&) = default;
};

// A cgroup memory limit file's value (v2 memory.max, v1 memory.limit_in_bytes); none for "max" or
// v1's "unlimited" (a value near the top of the range).
std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text);

// The smallest memory limit of the cgroups the process is in, read under `cgroup_root` (the
// system's /sys/fs/cgroup) for the /proc/self/cgroup text `membership`: v2 memory.max of its own
// cgroup and every ancestor (the hierarchy mounted at the root, or at unified/ beside v1
// controllers); v1 memory.limit_in_bytes of its own memory cgroup and every ancestor that accounts
// its descendants (memory.use_hierarchy; kernels that dropped the file always do). A cgroup path
// that does not exist under the mount (a container that mounts its own cgroup as the root) is the
// mount's root.
std::optional<MemoryBound> cgroup_memory_limit(const std::filesystem::path& cgroup_root, std::string_view membership);

// The smallest of: the machine's memory (MemTotal), the process's cgroups' limits, and
// `address_space` (what RLIMIT_AS leaves to the engine), each when known.
std::optional<MemoryBound> process_memory_bound(std::optional<std::uint64_t> address_space = std::nullopt);

// Half of process_memory_bound(address_space), at least kMinEngineMemoryLimit (1 GiB when nothing
// is known). The limit covers what the engine keeps (cached derived tables, sort, join and
// aggregate state); the other half is left to what lives outside it: the scans' buffers, batches
// on their way to the writer, the interpreter.
MemoryBound default_engine_memory_limit(std::optional<std::uint64_t> address_space = std::nullopt);

inline constexpr std::uint64_t kMinEngineMemoryLimit = std::uint64_t{256} << 20;

// Under RLIMIT_AS: what stays unmapped for the allocators' own mappings (DuckDB's jemalloc arenas
// and extents, a new C library arena's aligned reservation, the interpreter's growth).
inline constexpr std::uint64_t kAddressSpaceMargin = std::uint64_t{256} << 20;
// The threads a call starts beside the session's (its engine query's, the blocking pool's, the
// connection's), held free for every call.
inline constexpr std::size_t kCallThreads = 8;

// The room a session's engine gets under RLIMIT_AS.
struct EngineAddressSpace {
  std::size_t threads = 1;          // the engine's threads, the one that asks included
  std::uint64_t engine_bytes = 0;   // left to the engine's memory; its limit is at most half
};

// The most engine threads, up to `wanted`, that fit in `free_bytes` together with
// `threads_besides` more threads (those still to start, kCallThreads included), the margin and
// twice the engine's minimum memory; DuckDB starts one worker less than its thread count. The
// error is the address space a session with one engine thread needs.
std::expected<EngineAddressSpace, std::uint64_t> fit_engine_in_address_space(std::uint64_t free_bytes,
                                                                            const support::ThreadCost& cost,
                                                                            std::size_t threads_besides,
                                                                            std::size_t wanted);

// The refusal of a session that does not fit: "the process's address-space limit (RLIMIT_AS,
// 1.0 GiB) is below the 3.2 GiB a Session needs".
std::string address_space_refusal(const support::AddressSpace& space, std::uint64_t needed_beyond_mapped);

// Before a session starts anything: refuses, naming the limit, when RLIMIT_AS leaves too little for
// `other_threads` (all it starts but the engine's workers) and an engine of one thread. Arrow's
// default pool makes its first arena first (1 GiB of address space where that much is free), so
// that it is counted.
std::expected<void, std::string> check_session_address_space(std::size_t other_threads);

// Gives back to the system the pages the engine's allocator (DuckDB's own jemalloc, shared by every
// session of the process) holds free. It keeps them otherwise: a session reused for call after call
// grew by tens of MiB a call.
void release_unused_engine_memory() noexcept;

}  // namespace quorvel::query_engine
