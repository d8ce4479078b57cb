#pragma once
// How much memory a session's engine may hold before it spills to its temporary directory.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::query_engine {

// The memory this process may use: the machine's (MemTotal), capped by its cgroup's limit.
std::optional<std::uint64_t> process_memory_bytes();

// A cgroup memory limit file's value (v2 memory.max, v1 memory.limit_in_bytes); none for "max" or
// v1's "unlimited" (a value near the top of the range).
std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text);

// Half of process_memory_bytes(), at least kMinEngineMemoryLimit (1 GiB when unknown). The limit
// covers what the engine keeps (cached derived tables, sort, join and aggregate state); the other
// half is left to what lives outside it: the scans' buffers, batches on their way to the writer,
// the interpreter.
std::uint64_t default_engine_memory_limit();

inline constexpr std::uint64_t kMinEngineMemoryLimit = std::uint64_t{256} << 20;

// Gives back to the system the pages the engine's allocator (DuckDB's own jemalloc, shared by every
// session of the process) holds free. It keeps them otherwise: a session reused for call after call
// grew by tens of MiB a call.
void release_unused_engine_memory() noexcept;

}  // namespace quorvel::query_engine
