#pragma once
// The library reader backend: reads one file task through the Delta log layer's Parquet reading,
// one row group and one batch at a time, turns its batches into logical columns and drops deleted
// rows by sequential deletion-vector consumption (every row of the file is read, in order).
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "query_engine/planning/file_task_partition.hpp"
#include "report/core_error.hpp"
#include "table_formats/delta/deletion_vector/selection.hpp"
#include "table_formats/delta/read/read_context.hpp"

namespace arrow {
class BooleanArray;
class RecordBatch;
class Schema;
}

namespace quorvel::query_engine {

// What both readers resolve once per executed partition: the table root with its engine, and the
// deletion-vector context.
struct ReaderContexts {
  std::shared_ptr<const delta::DeltaReadContext> table_root;
  std::shared_ptr<const delta::DeletionVectorContext> deletion_vectors;
};
std::expected<ReaderContexts, report::CoreError> open_reader_contexts(const std::string& source_name, const std::string& table_uri,
                                                                      const std::map<std::string, std::string>& storage_options,
                                                                      std::uint64_t snapshot_version);

// One data file of the library reader, read a batch at a time: logical columns, deleted rows
// removed by sequential consumption of its deletion vector.
class KernelFileStream {
 public:
  struct Parts;
  explicit KernelFileStream(std::unique_ptr<Parts> parts);
  ~KernelFileStream();
  KernelFileStream(const KernelFileStream&) = delete;
  KernelFileStream& operator=(const KernelFileStream&) = delete;

  // The next batch (without rows when all of them were deleted); null at the end of the file, once
  // its deletion vector was closed. The first error ends the file.
  std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError> next();

  // The file has a deletion vector (loaded when the stream opened; every batch is masked by it).
  bool deletion_vector_loaded() const noexcept;
  std::uint64_t deletion_vector_rows_deleted() const noexcept;

 private:
  std::unique_ptr<Parts> parts_;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Checks the task, loads its deletion vector and opens the file. `batch_rows`: rows per batch at
  // most (0: the Parquet reader's default). `deliver_masks`: deleted rows stay in the batches, marked
  // in a keep column (with_keep_column).
  virtual std::expected<std::unique_ptr<KernelFileStream>, report::CoreError> open_file_task(
      const FileTask& task, const delta::ScanStateHandles& handles, std::uint64_t batch_rows,
      bool deliver_masks) const = 0;
};

class FileReaderContext final : public FileReader {
 public:
  static std::expected<std::shared_ptr<const FileReaderContext>, report::CoreError> create(
      const std::string& source_name, const std::string& table_uri,
      const std::map<std::string, std::string>& storage_options, std::uint64_t snapshot_version);

  std::expected<std::unique_ptr<KernelFileStream>, report::CoreError> open_file_task(
      const FileTask& task, const delta::ScanStateHandles& handles, std::uint64_t batch_rows,
      bool deliver_masks) const override;

  std::string source_name;
  std::string table_uri;
  std::shared_ptr<const delta::DeltaReadContext> table_root;
  std::shared_ptr<const delta::DeletionVectorContext> deletion_vectors;
  std::uint64_t snapshot_version = 0;
};

// The rows of an `n`-row batch to keep: those `keep` keeps (all without it; false or null drops)
// except the given ascending offsets. Null when nothing is to drop by offset and `keep` is absent.
// `rows_deleted` counts the offsets `keep` would have kept.
std::expected<std::shared_ptr<arrow::BooleanArray>, report::CoreError> keep_mask(
    std::int64_t n, const std::vector<std::uint32_t>& offsets, const delta::DeltaReadContext& reader, const std::string& path,
    std::uint64_t& rows_deleted, const std::shared_ptr<arrow::BooleanArray>& keep = nullptr);

// A batch of a scan that delivers row masks: `batch` with `keep` (the rows to keep; false or null
// drops) as one more, last column; `batch` itself when `keep` is null. The consumer drops the rows
// as it converts them, so no copy of the kept rows is made here.
std::shared_ptr<arrow::RecordBatch> with_keep_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                     const std::shared_ptr<arrow::BooleanArray>& keep);
// The rows of a delivered batch that are kept: those its keep column keeps when it has one beyond
// the `logical` columns, else all of them.
std::uint64_t delivered_rows(const arrow::RecordBatch& batch, const arrow::Schema& logical);

// Drops the rows at the given ascending offsets and, when `keep` is given, the rows it does not keep
// (false or null), with one copy of the batch (the same batch when no row goes, an empty one when
// every row goes). `rows_deleted` counts the offsets `keep` would have kept.
std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError> drop_rows(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<std::uint32_t>& offsets,
    const delta::DeltaReadContext& reader, const std::string& path, std::uint64_t& rows_deleted,
    const std::shared_ptr<arrow::BooleanArray>& keep = nullptr);


}  // namespace quorvel::query_engine
