#include "support/c_allocator.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace quorvel::support {
namespace {

bool environment_sets_malloc() {
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_"}) {
    if (std::getenv(name)) return true;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (!tunables) return false;
  const std::string_view text(tunables);
  return text.contains("glibc.malloc.arena_max") || text.contains("glibc.malloc.trim_threshold") ||
         text.contains("glibc.malloc.mmap_threshold");
}

}  // namespace

int c_allocator_arena_count() noexcept {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (!out) return -1;
  const bool written = malloc_info(0, out) == 0;
  std::fclose(out);
  int count = 0;
  constexpr std::string_view kHeap = "<heap nr=";
  for (std::string_view rest(text, size); rest.contains(kHeap); ++count) rest.remove_prefix(rest.find(kHeap) + kHeap.size());
  std::free(text);
  return written ? count : -1;
}

void cap_c_allocator_arenas() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    if (environment_sets_malloc()) return;
    const int arenas = c_allocator_arena_count();
    if (arenas >= 1 && arenas <= kArenasBeforeGlibcSettles) {
      mallopt(M_ARENA_MAX, kMaxArenas);
      return;
    }
    // Setting either turns glibc's raising of both off.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes));
  });
}

}  // namespace quorvel::support
