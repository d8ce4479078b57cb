#pragma once
// The C allocator's memory goes back to the system as threads free it.
//
// glibc raises its mmap threshold to the size of each large block freed (up to 32 MiB) and its
// trim threshold to twice that, so every per-thread arena keeps up to 64 MiB free at its top. A
// session starts and ends tens of threads (runtime workers, decode pool, the engine's), each given
// one of up to 8 x cores arenas in turn, so a process that makes a Session per load grew with every
// load (213 MiB after the first of 30 loads of 1 M rows, 613 MiB after the last). Pinning the
// thresholds stops that adjustment: free space over 128 KiB at an arena's top is given back, blocks
// of 4 MiB and more are mapped on their own. It costs CPU where buffers of a few MiB are made and
// freed batch after batch (DuckDB's Arrow results): their pages, given back, are faulted in again; a
// 40 M-row load took 4-10% more. Capping the arenas instead (a few shared by all threads) kept memory
// as flat at no such cost, but engine scans ran 20% slower with any cap from 4 to 32, and a cap
// set after the process has made 8 arenas is not seen. A trim threshold of 2 MiB cost no CPU but
// let a Session per load creep (14% over 30 loads); 1 MiB kept it flat and cost as much as 128 KiB.
namespace quorvel::support {

// Pins the thresholds once per process, unless the environment sets glibc's malloc thresholds
// itself (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES): a user's choice wins.
void keep_c_allocator_returning_memory() noexcept;

inline constexpr long kTrimThresholdBytes = 128L << 10;  // glibc's own default
inline constexpr long kMmapThresholdBytes = 4L << 20;

}  // namespace quorvel::support
