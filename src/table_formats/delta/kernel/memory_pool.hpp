#pragma once
// The pool the buffers of table data come from: every Parquet read, filter and computed column of
// a scan. Buffers of 4 KiB and more are blocks recycled by size class (cut from huge-page regions
// up to 8 MiB), not buffers of
// Arrow's process-wide default (mimalloc in our Arrow build): a 16-partition scan with decoding,
// conversion and freeing on different threads held about 2 GiB resident in mimalloc for 180 MiB of
// live buffers, and grew with the table; this pool stays near the live amount. Tuned mimalloc
// (purge_delay 0, purge_decommits, arena_purge_mult 1) held less (724 MiB against 430 for a 20 M-row
// scan) but scanned 20% slower; at purge_delay 10 it was as fast and held as much as untuned.
#include <arrow/datum.h>
#include <arrow/result.h>

namespace arrow {
class MemoryPool;
}

namespace quorvel::delta::kernel {

arrow::MemoryPool* data_memory_pool();

// Gives the pages of the pool's recycled buffers back to the system (when no scan runs any more).
void release_unused_data_memory();

// Arrow's Filter (`selection` false or null drops) with its output in data_memory_pool().
arrow::Result<arrow::Datum> filter_data(const arrow::Datum& values, const arrow::Datum& selection);

}  // namespace quorvel::delta::kernel
