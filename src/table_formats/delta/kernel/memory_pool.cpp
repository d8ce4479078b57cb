#include "table_formats/delta/kernel/memory_pool.hpp"

#include <arrow/memory_pool.h>

namespace quorvel::delta::kernel {

arrow::MemoryPool* data_memory_pool() { return arrow::system_memory_pool(); }

}  // namespace quorvel::delta::kernel
