#pragma once
// What the scan's file readers need of one source's snapshot: a read context (table root and the
// engine over its object store), a whole-file read, the per-file physical-to-logical transform and
// the physical predicate's evaluation. Every failure names the file and the read phase.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/core_error.hpp"
#include "table_formats/delta/kernel/expression.hpp"
#include "table_formats/delta/kernel/object_store.hpp"

namespace arrow {
class BooleanArray;
class RecordBatch;
class Schema;
}  // namespace arrow

namespace quorvel::delta::kernel {
class DataFileReader;
}

namespace quorvel::delta {

struct DeltaReadContext {
  std::string source_name;
  std::string table_uri;
  std::shared_ptr<const kernel::Engine> engine;
  std::uint64_t snapshot_version = 0;

  // A file-read error of this source for `path`.
  report::CoreError error(const std::string& path, report::FileReadPhase phase, report::ErrorSource cause) const;
};

// The schemas and predicate of one scan, shared by its partitions.
struct ScanStateHandles {
  std::shared_ptr<arrow::Schema> physical_schema;  // columns read from each data file (physical names, field ids)
  std::shared_ptr<arrow::Schema> logical_schema;   // the scan's output columns
  kernel::ExprPtr physical_predicate;              // over physical names; null without one
  // The predicate must hold for every row the scan returns, so readers may drop rows by it.
  bool predicate_is_exact = false;
};

struct DataFileDescription {
  std::string path;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modification_time;
};

std::expected<std::shared_ptr<const DeltaReadContext>, report::CoreError> resolve_table_root(
    const std::string& source_name, const std::string& table_uri,
    const std::map<std::string, std::string>& storage_options, std::uint64_t snapshot_version);

// One data file read a batch at a time, shaped as the physical schema, in file order.
class DeltaDataFileStream {
 public:
  DeltaDataFileStream(const DeltaReadContext& context, std::string path, std::unique_ptr<kernel::DataFileReader> reader);
  ~DeltaDataFileStream();
  DeltaDataFileStream(const DeltaDataFileStream&) = delete;
  DeltaDataFileStream& operator=(const DeltaDataFileStream&) = delete;

  // The next batch; null at the end of the file.
  std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError> next();

 private:
  const DeltaReadContext& context_;
  std::string path_;
  std::unique_ptr<kernel::DataFileReader> reader_;
};

// Opens a data file (its footer is read). `batch_rows`: rows per batch at most (0: the reader's
// default). The context must outlive the stream.
std::expected<std::unique_ptr<DeltaDataFileStream>, report::CoreError> open_delta_data_file(
    const DeltaReadContext& context, const DataFileDescription& file, const ScanStateHandles& handles,
    std::int64_t batch_rows = 0);

// Physical batch -> logical batch by the file's transform; without one the batch is returned as is.
std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError> apply_physical_to_logical_transform(
    const DeltaReadContext& context, const std::shared_ptr<arrow::RecordBatch>& batch, const std::string& path,
    const ScanStateHandles& handles, const kernel::ExprPtr& transform);

// The same columns under `schema` (names, nullability and metadata as the scan declares them), so
// every batch of a scan carries one schema; a column of another type is an error.
std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError> conform_to_schema(
    const DeltaReadContext& context, const std::shared_ptr<arrow::RecordBatch>& batch, const std::string& path,
    const std::shared_ptr<arrow::Schema>& schema);

// One flag per row: whether the scan's physical predicate holds (null counts as not holding).
std::expected<std::shared_ptr<arrow::BooleanArray>, report::CoreError> evaluate_physical_predicate(
    const DeltaReadContext& context, const std::shared_ptr<arrow::RecordBatch>& batch, const std::string& path,
    const ScanStateHandles& handles);

// "physical schema fields [a, b], logical schema fields [a, b, p]"
std::string format_schema_fields(const arrow::Schema& physical, const arrow::Schema& logical);

}  // namespace quorvel::delta
