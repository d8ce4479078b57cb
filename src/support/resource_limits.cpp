#include "support/resource_limits.hpp"

#include "support/peak_memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>

namespace quorvel::support {
namespace {

// glibc's HEAP_MAX_SIZE on 64-bit targets: each arena but the main one is a heap reserved whole.
constexpr std::uint64_t kArenaReservation = std::uint64_t{64} << 20;

std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value == 0) return std::nullopt;
  return value;
}

// The arena limit the host gave the C library, read only: MALLOC_ARENA_MAX or the
// glibc.malloc.arena_max tunable. mallopt(M_ARENA_MAX) cannot be read back; eight per processor
// is glibc's default and never less than what it allows.
std::size_t arena_limit() {
  if (const char* value = ::secure_getenv("MALLOC_ARENA_MAX")) {
    if (auto n = parse_count(value)) return *n;
  }
  if (const char* tunables = ::secure_getenv("GLIBC_TUNABLES")) {
    const std::string_view text(tunables);
    constexpr std::string_view key = "glibc.malloc.arena_max=";
    if (const auto at = text.find(key); at != std::string_view::npos) {
      auto rest = text.substr(at + key.size());
      rest = rest.substr(0, rest.find(':'));
      if (auto n = parse_count(rest)) return *n;
    }
  }
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return 8 * static_cast<std::size_t>(std::max(1L, processors));
}

std::size_t malloc_arenas() {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&buffer, &size);
  if (out == nullptr) return 1;
  ::malloc_info(0, out);
  ::fclose(out);
  const auto arenas = count_malloc_arenas(std::string_view(buffer, size));
  ::free(buffer);
  return std::max<std::size_t>(1, arenas);
}

std::size_t live_threads() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return std::max<std::size_t>(1, count);
}

std::uint64_t default_stack_bytes() {
  pthread_attr_t attr;
  std::size_t stack = 8 << 20;
  std::size_t guard = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
  }
  const auto page = static_cast<std::uint64_t>(std::max(4096L, ::sysconf(_SC_PAGESIZE)));
  return stack + std::max<std::uint64_t>(guard, page);
}

}  // namespace

std::optional<AddressSpace> limited_address_space() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  AddressSpace space;
  space.limit_bytes = limit.rlim_cur;
  space.mapped_bytes = status_kib("VmSize:").value_or(0) * 1024;
  return space;
}

std::uint64_t ThreadCost::bytes_for(std::size_t threads) const noexcept {
  const auto new_arenas = std::min(arenas_to_make, threads > arenas_free ? threads - arenas_free : 0);
  return threads * stack_bytes + new_arenas * arena_bytes;
}

ThreadCost thread_cost() {
  ThreadCost cost;
  cost.stack_bytes = default_stack_bytes();
  cost.arena_bytes = kArenaReservation;
  const auto arenas = malloc_arenas();
  const auto threads = live_threads();
  // Each live thread holds at most one arena; the rest were left by threads that ended.
  cost.arenas_free = arenas > threads ? arenas - threads : 0;
  const auto limit = arena_limit();
  cost.arenas_to_make = limit > arenas ? limit - arenas : 0;
  return cost;
}

std::size_t count_malloc_arenas(std::string_view xml) {
  std::size_t count = 0;
  for (auto at = xml.find("<heap nr="); at != std::string_view::npos; at = xml.find("<heap nr=", at + 1)) ++count;
  return count;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes >= kGiB) return std::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return std::format("{} MiB", (bytes + kMiB - 1) / kMiB);
}

}  // namespace quorvel::support
