#pragma once
// Table data comes from the process's data pool (support/data_memory/data_memory_pool.hpp).
#include <arrow/datum.h>
#include <arrow/result.h>

namespace quorvel::delta::kernel {

// Arrow's Filter (`selection` false or null drops) with its output in the data pool.
arrow::Result<arrow::Datum> filter_data(const arrow::Datum& values, const arrow::Datum& selection);

}  // namespace quorvel::delta::kernel
