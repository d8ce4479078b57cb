#pragma once
// Reads a data file in the shape a scan asks for: the scan's physical schema.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table_formats/delta/kernel/field_matching.hpp"
#include "table_formats/delta/kernel/object_store.hpp"

namespace arrow {
class RecordBatch;
class RecordBatchReader;
class Schema;
}  // namespace arrow

namespace parquet::arrow {
class FileReader;
}

namespace quorvel::delta::kernel {

// One data file (a path as the log records it) read a batch at a time, in file order, shaped as
// `physical_schema`: columns are matched at every depth by Parquet field id when both sides have one
// ("PARQUET:field_id"), else by name (field_matching.hpp); a nullable field the file lacks reads as
// nulls, a non-nullable one is an error; types are widened by safe casts. Failing to open the file or
// its footer is ErrorKind::ReadSetup. Row groups are fetched and decoded one at a time, so a file
// holds one row group's column chunks and one batch, whatever its size.
class DataFileReader {
 public:
  // Opens the file and reads its footer. `batch_rows`: rows per batch at most (0: the reader's default).
  static Result<std::unique_ptr<DataFileReader>> open(const Engine& engine, std::string_view path,
                                                      std::shared_ptr<arrow::Schema> physical_schema,
                                                      std::int64_t batch_rows = 0);
  ~DataFileReader();
  DataFileReader(const DataFileReader&) = delete;
  DataFileReader& operator=(const DataFileReader&) = delete;

  // The next batch; null at the end of the file.
  Result<std::shared_ptr<arrow::RecordBatch>> next();

 private:
  DataFileReader() = default;

  std::string where_;
  std::shared_ptr<arrow::Schema> physical_schema_;
  std::unique_ptr<parquet::arrow::FileReader> reader_;
  std::vector<std::optional<FieldMatch>> matches_;  // per schema field; none: read as nulls
  std::vector<int> leaves_;
  int row_groups_ = 0;
  int next_group_ = 0;
  std::shared_ptr<arrow::RecordBatchReader> group_;  // the current row group's batches
};

// Every batch of one data file, in file order (a DataFileReader drained).
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file(const Engine& engine, std::string_view path,
                                                                         const std::shared_ptr<arrow::Schema>& physical_schema);

}  // namespace quorvel::delta::kernel
