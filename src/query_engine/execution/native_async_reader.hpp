#pragma once
// The native asynchronous reader: opens one data file with the asynchronous Parquet reader straight
// from the object store (footer first), reads only the matched root columns of the row groups the
// predicate's statistics keep, one row group's column chunks at a time decoded a batch at a time, and
// yields batches of the scan's logical schema with deleted rows removed. Original row positions come
// from the row groups' first-row offsets (the Parquet reader has no row-number column), so deletion
// vectors are applied by original row index.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "table_formats/delta/kernel/field_matching.hpp"
#include "query_engine/execution/read_limiter.hpp"
#include "query_engine/execution/scan_metrics.hpp"
#include "query_engine/execution/scan_threads.hpp"
#include "query_engine/planning/file_task_partition.hpp"
#include "report/core_error.hpp"
#include "table_formats/delta/deletion_vector/selection.hpp"
#include "table_formats/delta/read/read_context.hpp"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace arrow::internal {
class Executor;
}

namespace quorvel::query_engine {

struct NativeAsyncReaderContext {
  std::string source_name;
  std::string table_uri;
  std::shared_ptr<delta::kernel::ObjectStore> store;
  std::shared_ptr<const delta::DeltaReadContext> delta_engine;
  std::shared_ptr<const delta::DeletionVectorContext> deletion_vectors;
  std::uint64_t snapshot_version = 0;
  // Remote stores: a row group's column chunks are fetched ahead, asynchronously. Local files: read
  // in place while decoding, so a file holds a small buffer per column instead of its chunks.
  bool prefetch_chunks = true;

  static std::expected<std::shared_ptr<const NativeAsyncReaderContext>, report::CoreError> create(
      const std::string& source_name, const std::string& table_uri,
      const std::map<std::string, std::string>& storage_options, std::uint64_t snapshot_version);
};

// Builds a context and drops it: tells a provider early whether the native reader can serve it.
std::expected<void, report::CoreError> prepare_native_async_reader(const std::string& source_name,
                                                                   const std::string& table_uri,
                                                                   const std::map<std::string, std::string>& storage_options,
                                                                   std::uint64_t snapshot_version);

struct NativeFileReadRequest {
  std::uint64_t batch_size = 0;
  std::shared_ptr<const NativeAsyncReaderContext> context;
  std::shared_ptr<DeltaScanMetrics> metrics;
  delta::ScanStateHandles handles;
  std::shared_ptr<arrow::internal::Executor> decode_pool = nullptr;  // none: Arrow's CPU pool
  // Where a file is opened (a HEAD request on S3) and its deletion vector read, off the runtime's
  // workers; none: on the partition task itself.
  asio::any_io_executor blocking = {};
  // Rows an exact predicate rejects or a deletion vector deletes stay in the batches, marked in a keep
  // column (with_keep_column), for a consumer that drops them as it converts them.
  bool deliver_masks = false;
  std::shared_ptr<ScanThreads> read_threads = nullptr;  // none: Arrow's I/O pool

  arrow::internal::Executor* decode_executor() const;
  // Where the file's asynchronous reads run.
  const arrow::io::IOContext& io_context() const;
};

struct NativeProjectionPlan {
  std::vector<int> root_indexes;                     // Parquet root columns read, ascending
  std::vector<std::optional<delta::kernel::FieldMatch>> field_matches;  // per provider field; index into root_indexes
  std::shared_ptr<arrow::Schema> provider_schema;
  bool needs_reshape = false;
};

// One open data file. Holds its read permits until dropped.
class NativeFileStream {
 public:
  struct Parts;
  explicit NativeFileStream(std::unique_ptr<Parts> parts);
  NativeFileStream(NativeFileStream&&) noexcept;
  NativeFileStream& operator=(NativeFileStream&&) noexcept;
  ~NativeFileStream();

  // The next logical batch (possibly without rows), none at end of file, or the file's error.
  asio::awaitable<std::expected<std::optional<std::shared_ptr<arrow::RecordBatch>>, report::CoreError>> next();

  bool deletion_vector_loaded() const noexcept;
  bool deletion_vector_applied() const noexcept;
  std::uint64_t deletion_vector_rows_deleted() const noexcept;

  // What the partition task already reported to the metrics.
  std::uint64_t reported_rows_deleted = 0;
  bool reported_loaded = false;
  bool reported_applied = false;

 private:
  std::unique_ptr<Parts> parts_;
};

// Counts files_started, then opens the file (footer, projection, row groups, deletion vector).
asio::awaitable<std::expected<NativeFileStream, report::CoreError>> native_async_read_file(
    std::shared_ptr<const NativeFileReadRequest> request, FileTask task, ReadPermits permits);

// Unsupported read schemas (metadata columns, internal columns, the file-path column).
std::expected<void, std::string> check_native_supported_columns(const arrow::Schema& physical_schema);

// Matches the provider schema against one file's root columns.
std::expected<NativeProjectionPlan, std::string> plan_native_projection(
    const std::vector<const parquet::schema::Node*>& roots, const arrow::Schema& file_schema,
    const std::shared_ptr<arrow::Schema>& provider_schema);

}  // namespace quorvel::query_engine
