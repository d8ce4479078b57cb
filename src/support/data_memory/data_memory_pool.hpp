#pragma once
// The Arrow pool the buffers of table data and engine results come from: every Parquet read, filter
// and computed column of a scan, and the arrays a query gives its outputs. Buffers of 4 KiB and more
// are blocks of the process's block pool (support/block_pool.hpp), not buffers of Arrow's
// process-wide default (mimalloc in our Arrow build): a 16-partition scan with decoding, conversion
// and freeing on different threads held about 2 GiB resident in mimalloc for 180 MiB of live
// buffers, and grew with the table; this pool stays near the live amount. Tuned mimalloc
// (purge_delay 0, purge_decommits, arena_purge_mult 1) held less (724 MiB against 430 for a 20 M-row
// scan) but scanned 20% slower; at purge_delay 10 it was as fast and held as much as untuned.
// Smaller buffers come from Arrow's default pool.
//
// A buffer grows in place up to its block and shrinks in place down to half of it, as Arrow's
// builders and Parquet's readers resize. ReleaseUnused() gives back what the block pool holds idle.

namespace arrow {
class MemoryPool;
}

namespace quorvel::support {

arrow::MemoryPool* data_memory_pool();

}  // namespace quorvel::support
