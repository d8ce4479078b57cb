#pragma once
// The address space a process may still map (RLIMIT_AS) and what a thread takes of it. Under a low
// limit the allocators fail inside threads that cannot report it (a thread's first use of DuckDB's
// jemalloc, the C library's thread-local data), so what would not fit is refused before it starts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::support {

struct AddressSpace {
  std::uint64_t limit_bytes = 0;   // RLIMIT_AS, the soft limit
  std::uint64_t mapped_bytes = 0;  // what the process maps now (VmSize)

  std::uint64_t free_bytes() const noexcept { return limit_bytes > mapped_bytes ? limit_bytes - mapped_bytes : 0; }
};

// None when RLIMIT_AS is unlimited.
std::optional<AddressSpace> limited_address_space();

// What starting threads maps: each its stack and guard page and, while the C library still adds
// arenas, a heap of its own (glibc reserves 64 MiB for each arena; a thread takes a free one, that
// of a thread that ended, before a new one).
struct ThreadCost {
  std::uint64_t stack_bytes = 0;   // the default stack with its guard
  std::uint64_t arena_bytes = 0;   // one arena's reservation
  std::size_t arenas_free = 0;     // arenas no live thread can be holding
  std::size_t arenas_to_make = 0;  // how many more the C library would make

  // The address space `threads` more threads take at most.
  std::uint64_t bytes_for(std::size_t threads) const noexcept;
};

// This process's figures: the default thread stack, the C library's arenas (malloc_info) against
// its threads (/proc/self/task) and its arena limit (MALLOC_ARENA_MAX when the host set it, else
// eight per processor).
ThreadCost thread_cost();

// The arenas of a malloc_info() report (its <heap> elements).
std::size_t count_malloc_arenas(std::string_view malloc_info_xml);

// "1.5 GiB", "640 MiB": a size as the messages show it.
std::string size_text(std::uint64_t bytes);

}  // namespace quorvel::support
