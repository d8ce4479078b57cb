/*
 * Runs Arrow's Filter through an execution context bound to the process's data pool, because
 * without one the kernel would allocate from Arrow's default pool.
 */
#include "table_formats/delta/kernel/memory_pool.hpp"

#include <arrow/compute/api_vector.h>
#include <arrow/compute/exec.h>

#include "support/data_memory/data_memory_pool.hpp"

namespace quorvel::delta::kernel {

arrow::Result<arrow::Datum> filter_data(const arrow::Datum& values, const arrow::Datum& selection) {
  arrow::compute::ExecContext ctx(support::data_memory_pool());
  return arrow::compute::Filter(values, selection, arrow::compute::FilterOptions::Defaults(), &ctx);
}

}  // namespace quorvel::delta::kernel
