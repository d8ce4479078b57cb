#pragma once
// The C allocator's memory goes back to the system as threads free it.
//
// glibc raises its mmap threshold to the size of each large block freed (up to 32 MiB) and its
// trim threshold to twice that, so every per-thread arena keeps up to 64 MiB free at its top. A
// session starts and ends tens of threads (runtime workers, decode pool, the engine's), each given
// one of up to 8 x cores arenas in turn, so a process that makes a Session per load grew with every
// load (213 MiB after the first of 30 loads of 1 M rows, 613 MiB after the last). Pinning the
// thresholds stops that adjustment: free space over 128 KiB at an arena's top is given back, blocks
// of 4 MiB and more are mapped on their own. It costs page faults where buffers are made and freed
// batch after batch. Those were 7% more CPU for a load until the two that recur most were made to
// fault less: engine results are built in buffers reserved whole (query_engine/arrow_results.hpp),
// not doubled by realloc, and the bulk writer keeps its row offsets' vector. A 40 M-row load now
// faults about 320,000 pages in, against 60,000 with glibc's adjustment, at the CPU it took before.
//
// Rejected, as measured before those two (faults of a 10 M-row load, 195,000 pinned): a higher trim
// threshold buys little back (2 MiB: 175,000) until a Session per load creeps again (8 MiB: 65,000,
// but 5-13% over 30 loads). Free space kept at each arena's top (M_TOP_PAD 8 MiB) ends the faults
// and saves 9% of CPU, but each of some 50 arenas keeps it: 30 loads grew the process by 11-26%.
// Engine results made in batches of 8,192 rows and joined into the output's batches fault half as
// often, but the copy costs what that saves. Capping the arenas (a few shared by all threads)
// slowed engine scans by a fifth with any cap from 4 to 32, and a cap set after the process has
// made 8 arenas is not seen. malloc_trim does not help: it leaves a thread arena's top in place.
namespace quorvel::support {

// Pins the thresholds once per process, unless the environment sets glibc's malloc thresholds
// itself (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES): a user's choice wins.
void keep_c_allocator_returning_memory() noexcept;

inline constexpr long kTrimThresholdBytes = 128L << 10;  // glibc's own default
inline constexpr long kMmapThresholdBytes = 4L << 20;

}  // namespace quorvel::support
