#include "query_engine/execution/file_reader.hpp"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "support/data_memory/data_memory_pool.hpp"
#include "table_formats/delta/kernel/memory_pool.hpp"

namespace quorvel::query_engine {
namespace {

using report::CoreError;
using report::ErrorSource;
using report::FileReadPhase;

void add_saturating(std::uint64_t& total, std::uint64_t n) {
  if (__builtin_add_overflow(total, n, &total)) total = std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

std::expected<ReaderContexts, CoreError> open_reader_contexts(const std::string& source_name, const std::string& table_uri,
                                                              const std::map<std::string, std::string>& storage_options,
                                                              std::uint64_t snapshot_version) {
  auto root = delta::resolve_table_root(source_name, table_uri, storage_options, snapshot_version);
  if (!root) return std::unexpected(std::move(root.error()));
  auto dv = delta::DeletionVectorContext::create(source_name, table_uri, storage_options, snapshot_version);
  if (!dv) return std::unexpected(std::move(dv.error()));
  return ReaderContexts{std::move(*root), std::move(*dv)};
}

std::expected<std::shared_ptr<const FileReaderContext>, CoreError> FileReaderContext::create(
    const std::string& source_name, const std::string& table_uri,
    const std::map<std::string, std::string>& storage_options, std::uint64_t snapshot_version) {
  auto contexts = open_reader_contexts(source_name, table_uri, storage_options, snapshot_version);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  auto out = std::make_shared<FileReaderContext>();
  out->source_name = source_name;
  out->table_uri = table_uri;
  out->table_root = std::move(contexts->table_root);
  out->deletion_vectors = std::move(contexts->deletion_vectors);
  out->snapshot_version = snapshot_version;
  return out;
}

std::expected<std::shared_ptr<arrow::BooleanArray>, CoreError> keep_mask(std::int64_t n, const std::vector<std::uint32_t>& offsets,
                                                                          const delta::DeltaReadContext& reader, const std::string& path,
                                                                          std::uint64_t& rows_deleted,
                                                                          const std::shared_ptr<arrow::BooleanArray>& keep) {
  if (offsets.empty()) return keep;
  auto bitmap = arrow::AllocateBitmap(n, support::data_memory_pool());
  if (!bitmap.ok()) {
    return std::unexpected(reader.error(path, FileReadPhase::DeletionVectorMasking, ErrorSource(bitmap.status().ToString())));
  }
  std::uint8_t* bits = (*bitmap)->mutable_data();
  if (keep) {
    // A null in `keep` drops the row, as false does.
    const auto& data = keep->data();
    arrow::internal::CopyBitmap(data->buffers[1]->data(), data->offset, n, bits, 0);
    if (keep->null_count() > 0) arrow::internal::BitmapAnd(bits, 0, data->buffers[0]->data(), data->offset, n, 0, bits);
  } else {
    std::memset(bits, 0xFF, static_cast<std::size_t>(arrow::bit_util::BytesForBits(n)));
  }
  std::uint64_t dropped = 0;
  for (auto o : offsets) {
    dropped += arrow::bit_util::GetBit(bits, o) ? 1 : 0;
    arrow::bit_util::ClearBit(bits, o);
  }
  add_saturating(rows_deleted, dropped);
  return std::make_shared<arrow::BooleanArray>(n, std::move(*bitmap));
}

std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> drop_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                         const std::vector<std::uint32_t>& offsets,
                                                                         const delta::DeltaReadContext& reader,
                                                                         const std::string& path, std::uint64_t& rows_deleted,
                                                                         const std::shared_ptr<arrow::BooleanArray>& keep) {
  const std::int64_t n = batch->num_rows();
  auto mask = keep_mask(n, offsets, reader, path, rows_deleted, keep);
  if (!mask) return std::unexpected(std::move(mask.error()));
  if (!*mask) return batch;
  const std::int64_t kept = (*mask)->true_count();
  if (kept == n) return batch;
  if (kept == 0) return batch->Slice(0, 0);
  // One Filter call for the whole batch: the selection is turned into indices once for all columns.
  auto out = delta::kernel::filter_data(batch, *mask);
  if (!out.ok()) return std::unexpected(reader.error(path, FileReadPhase::DeletionVectorMasking, ErrorSource(out.status().ToString())));
  return out->record_batch();
}

std::shared_ptr<arrow::RecordBatch> with_keep_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                     const std::shared_ptr<arrow::BooleanArray>& keep) {
  if (!keep) return batch;
  auto fields = batch->schema()->fields();
  fields.push_back(arrow::field("keep", arrow::boolean()));
  auto columns = batch->columns();
  columns.push_back(keep);
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), std::move(columns));
}

std::uint64_t delivered_rows(const arrow::RecordBatch& batch, const arrow::Schema& logical) {
  if (batch.num_columns() <= logical.num_fields()) return static_cast<std::uint64_t>(batch.num_rows());
  return static_cast<std::uint64_t>(static_cast<const arrow::BooleanArray&>(*batch.column(batch.num_columns() - 1)).true_count());
}

struct KernelFileStream::Parts {
  std::shared_ptr<const delta::DeltaReadContext> root;  // outlives `data`, which reads through it
  FileTask task;
  bool deliver_masks = false;
  delta::ScanStateHandles handles;
  std::optional<delta::DeletionVectorSelection> selection;
  std::unique_ptr<delta::DeltaDataFileStream> data;
  std::uint64_t rows_deleted = 0;

  delta::ScanFileLabels labels() const { return {task.source_name, task.table_uri, task.path, task.snapshot_version}; }
};

KernelFileStream::KernelFileStream(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
KernelFileStream::~KernelFileStream() = default;

bool KernelFileStream::deletion_vector_loaded() const noexcept { return parts_->selection.has_value(); }
std::uint64_t KernelFileStream::deletion_vector_rows_deleted() const noexcept { return parts_->rows_deleted; }

std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> KernelFileStream::next() {
  Parts& p = *parts_;
  const auto& root = *p.root;
  auto physical = p.data->next();
  if (!physical) return std::unexpected(std::move(physical.error()));
  if (!*physical) {
    // Closing checks that the file covered every deleted position.
    if (p.selection) {
      auto done = p.selection->finish(p.labels());
      p.selection.reset();
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return nullptr;
  }
  auto logical = delta::apply_physical_to_logical_transform(root, *physical, p.task.path, p.handles, p.task.transform);
  if (!logical) return std::unexpected(std::move(logical.error()));
  logical = delta::conform_to_schema(root, *logical, p.task.path, p.handles.logical_schema);
  if (!logical) return std::unexpected(std::move(logical.error()));
  if (!p.selection) return logical;
  auto deleted = p.selection->next_batch_deletions(static_cast<std::size_t>((*logical)->num_rows()), p.labels());
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (!p.deliver_masks) return drop_rows(*logical, *deleted, root, p.task.path, p.rows_deleted);
  auto keep = keep_mask((*logical)->num_rows(), *deleted, root, p.task.path, p.rows_deleted);
  if (!keep) return std::unexpected(std::move(keep.error()));
  return with_keep_column(*logical, *keep);
}

std::expected<std::unique_ptr<KernelFileStream>, CoreError> FileReaderContext::open_file_task(const FileTask& task,
                                                                                             const delta::ScanStateHandles& handles,
                                                                                             std::uint64_t batch_rows,
                                                                                             bool deliver_masks) const {
  const auto& root = *table_root;
  if (task.source_name != source_name || task.table_uri != table_uri || task.snapshot_version != snapshot_version) {
    return std::unexpected(root.error(task.path, FileReadPhase::FileMetadataConversion,
                                      ErrorSource("file task scan context does not match the file reader context")));
  }
  if (task.deletion_vector && handles.physical_predicate) {
    return std::unexpected(root.error(task.path, FileReadPhase::DeletionVectorPredicateRejection,
                                      ErrorSource("deletion-vector reads with kernel physical predicates require original row-index accounting")));
  }
  auto selection = delta::load_deletion_vector_selection(*deletion_vectors, task.path, task.deletion_vector);
  if (!selection) return std::unexpected(std::move(selection.error()));
  auto data = delta::open_delta_data_file(root, {task.path, task.size_bytes, task.modification_time}, handles,
                                          static_cast<std::int64_t>(std::min<std::uint64_t>(batch_rows, std::numeric_limits<std::int64_t>::max())));
  if (!data) return std::unexpected(std::move(data.error()));
  auto parts = std::make_unique<KernelFileStream::Parts>();
  parts->root = table_root;
  parts->task = task;
  parts->deliver_masks = deliver_masks;
  parts->handles = handles;
  parts->selection = std::move(*selection);
  parts->data = std::move(*data);
  return std::make_unique<KernelFileStream>(std::move(parts));
}

}  // namespace quorvel::query_engine
