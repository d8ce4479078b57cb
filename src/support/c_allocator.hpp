#pragma once
// The C allocator's free memory stays bounded however many threads come and go.
//
// glibc gives threads arenas of their own, up to 8 x cores of them, and lets each keep free space at
// its top up to a threshold it raises with the large blocks freed (to 64 MiB). A session starts and
// ends tens of threads (runtime workers, decode pool, the engine's), which take arenas in turn, so a
// process that made a Session per load grew with every load (213 MiB after the first of 30 loads of
// 1 M rows, 613 MiB after the last). A few arenas shared by all threads bound what they keep.
//
// glibc settles how many arenas it may make once a thread needs one while more than 8 exist; a cap
// set after that is not seen. A process that ran that many threads before its first session gets
// the thresholds pinned instead (free space over 128 KiB at an arena's top given back, blocks of
// 4 MiB and more mapped on their own): as flat, but pages given back are soon faulted in again, and
// a 40 M-row load took 8% more CPU.
namespace quorvel::support {

// Caps the arenas (or pins the thresholds) once per process, before its sessions' threads start,
// unless the environment sets any of these itself (MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES): a user's choice wins.
void cap_c_allocator_arenas() noexcept;

// The arenas glibc has made so far, the main one included (-1 when it cannot tell).
int c_allocator_arena_count() noexcept;

inline constexpr int kMaxArenas = 4;
inline constexpr int kArenasBeforeGlibcSettles = 8;
inline constexpr long kTrimThresholdBytes = 128L << 10;  // glibc's own default
inline constexpr long kMmapThresholdBytes = 4L << 20;

}  // namespace quorvel::support
