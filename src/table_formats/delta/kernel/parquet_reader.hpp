#pragma once
// Reads a data file in the shape a scan asks for: the scan's physical schema.
#include <memory>
#include <string_view>
#include <vector>

#include "table_formats/delta/kernel/object_store.hpp"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace quorvel::delta::kernel {

// Every record batch of one data file (a path as the log records it), in file order, shaped as
// `physical_schema`: a top-level column is matched by its Parquet field id when the schema field
// has one ("PARQUET:field_id") and a file column carries it, else by name; a nullable column the
// file lacks reads as nulls, a non-nullable one is an error; types are converted safely (renamed
// nested fields by position, widened numbers).
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file(const Engine& engine, std::string_view path,
                                                                         const std::shared_ptr<arrow::Schema>& physical_schema);

}  // namespace quorvel::delta::kernel
