#include "query_engine/execution/file_reader.hpp"

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstring>
#include <limits>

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

std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> filter_by_mask(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<bool>& keep, const delta::DeltaReadContext& reader,
    const std::string& path, std::uint64_t& rows_deleted) {
  const auto dropped = static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), false));
  add_saturating(rows_deleted, dropped);
  if (dropped == 0) return batch;
  if (dropped == keep.size()) return batch->Slice(0, 0);
  arrow::BooleanBuilder builder;
  auto st = builder.Reserve(static_cast<int64_t>(keep.size()));
  for (bool k : keep) builder.UnsafeAppend(k);
  std::shared_ptr<arrow::Array> mask;
  if (st.ok()) st = builder.Finish(&mask);
  if (!st.ok()) return std::unexpected(reader.error(path, FileReadPhase::DeletionVectorMasking, ErrorSource(st.ToString())));
  auto out = arrow::compute::Filter(batch, mask);
  if (!out.ok()) return std::unexpected(reader.error(path, FileReadPhase::DeletionVectorMasking, ErrorSource(out.status().ToString())));
  return out->record_batch();
}

std::expected<std::shared_ptr<arrow::BooleanArray>, CoreError> keep_mask(std::int64_t n, const std::vector<std::uint32_t>& offsets,
                                                                          const delta::DeltaReadContext& reader, const std::string& path,
                                                                          std::uint64_t& rows_deleted,
                                                                          const std::shared_ptr<arrow::BooleanArray>& keep) {
  if (offsets.empty()) return keep;
  auto bitmap = arrow::AllocateBitmap(n);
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
  auto out = arrow::compute::Filter(batch, *mask);
  if (!out.ok()) return std::unexpected(reader.error(path, FileReadPhase::DeletionVectorMasking, ErrorSource(out.status().ToString())));
  return out->record_batch();
}

std::expected<std::vector<std::shared_ptr<arrow::RecordBatch>>, CoreError> apply_sequential_deletion_vector(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, delta::DeletionVectorSelection& selection,
    const delta::DeltaReadContext& reader, const FileTask& task, std::uint64_t& rows_deleted) {
  delta::ScanFileLabels labels{task.source_name, task.table_uri, task.path, task.snapshot_version};
  for (auto& batch : batches) {
    auto deleted = selection.next_batch_deletions(static_cast<std::size_t>(batch->num_rows()), labels);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    auto masked = drop_rows(batch, *deleted, reader, task.path, rows_deleted);
    if (!masked) return std::unexpected(std::move(masked.error()));
    batch = std::move(*masked);
  }
  return batches;
}

std::expected<FileReadOutput, CoreError> FileReaderContext::read_file_task(const FileTask& task,
                                                                           const delta::ScanStateHandles& handles) const {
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
  auto physical = delta::read_delta_data_file(root, {task.path, task.size_bytes, task.modification_time}, handles);
  if (!physical) return std::unexpected(std::move(physical.error()));
  FileReadOutput out;
  out.batches.reserve(physical->size());
  for (const auto& batch : *physical) {
    auto logical = delta::apply_physical_to_logical_transform(root, batch, task.path, handles, task.transform);
    if (!logical) return std::unexpected(std::move(logical.error()));
    logical = delta::conform_to_schema(root, *logical, task.path, handles.logical_schema);
    if (!logical) return std::unexpected(std::move(logical.error()));
    out.batches.push_back(std::move(*logical));
  }
  if (!*selection) return out;
  out.deletion_vector_payload_loaded = true;
  out.deletion_vector_applied = true;
  auto masked = apply_sequential_deletion_vector(std::move(out.batches), **selection, root, task, out.deletion_vector_rows_deleted);
  if (!masked) return std::unexpected(std::move(masked.error()));
  out.batches = std::move(*masked);
  if (auto done = (*selection)->finish({task.source_name, task.table_uri, task.path, task.snapshot_version}); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace quorvel::query_engine
