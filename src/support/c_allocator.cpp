/*
 * Sets glibc malloc's mmap and trim thresholds through mallopt, on the first call in the process
 * only, once a look at the environment finds no setting of the user's.
 */
#include "support/c_allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace quorvel::support {
namespace {

bool environment_sets_thresholds() {
  // Presence alone counts: even an empty value of either variable makes the caller leave both
  // thresholds alone.
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") || std::getenv("MALLOC_MMAP_THRESHOLD_")) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (!tunables) return false;
  const std::string_view text(tunables);
  return text.contains("glibc.malloc.trim_threshold") || text.contains("glibc.malloc.mmap_threshold");
}

}  // namespace

void keep_c_allocator_returning_memory() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    if (environment_sets_thresholds()) return;
    // Setting either turns glibc's dynamic adjustment of both off.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes));
  });
}

}  // namespace quorvel::support
