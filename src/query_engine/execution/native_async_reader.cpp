#include "query_engine/execution/native_async_reader.hpp"

#include <arrow/api.h>
#include <arrow/io/caching.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <algorithm>

#include "query_engine/execution/arrow_future.hpp"
#include "query_engine/execution/file_reader.hpp"
#include "query_engine/execution/offload.hpp"
#include "query_engine/execution/row_group_decoder.hpp"
#include "query_engine/execution/row_group_skipping.hpp"
#include "support/data_memory/data_memory_pool.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace quorvel::query_engine {

using report::CoreError;
using report::ErrorSource;
using report::FileReadPhase;
using delta::kernel::FieldMatch;
using delta::kernel::FieldReshapePlan;
using delta::kernel::match_parquet_field_by_id;
using delta::kernel::reshape_columns;

constexpr std::int64_t kLocalReadBufferBytes = 128 * 1024;

struct NativeFileStream::Parts {
  std::shared_ptr<const NativeFileReadRequest> request;
  FileTask task;
  ReadPermits permits;
  std::shared_ptr<parquet::arrow::FileReader> reader;
  NativeProjectionPlan plan;
  // The row groups still to read, in order, and the Parquet leaf columns read from each (all, and
  // per root column). Row groups are decoded a batch at a time; from a remote store one row group's
  // column chunks are fetched at a time (and the next one's while it decodes), so a file holds about
  // one or two row groups' compressed bytes and one decoded batch.
  std::vector<int> row_groups;
  std::vector<int> leaves;
  std::vector<std::vector<int>> leaves_per_root;
  std::size_t group_at = 0;
  std::optional<std::size_t> buffering;  // the row group whose bytes are being fetched
  std::shared_ptr<RowGroupDecoder> decoder;  // the current row group's
  bool first_batch_of_group = false;
  bool row_index_requested = false;
  // Original row positions: the selected row groups' first rows and sizes, consumed in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> row_group_ranges;
  std::size_t range_at = 0;
  std::uint64_t range_used = 0;
  std::optional<delta::DeletionVectorSelection> selection;
  bool loaded = false;
  bool applied = false;
  std::uint64_t rows_deleted = 0;

  // Starts fetching the column chunks of row_groups[at]; a second call replaces the first's bytes,
  // so it is made only once the decoder of the row group before has opened its chunks.
  std::expected<void, CoreError> start_buffering(std::size_t at) {
    if (!request->context->prefetch_chunks) return {};
    if (buffering == at || at >= row_groups.size() || leaves.empty()) return {};
    try {
      reader->parquet_reader()->PreBuffer({row_groups[at]}, leaves, request->io_context(),
                                          arrow::io::CacheOptions::Defaults());
    } catch (const std::exception& e) {
      return fail(FileReadPhase::ParquetBatchRead, e.what());
    }
    buffering = at;
    return {};
  }

  // The next decoded physical batch of the file, none at its end.
  asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError>> decode_next() {
    while (true) {
      if (!decoder) {
        if (group_at >= row_groups.size()) co_return nullptr;
        const int g = row_groups[group_at];
        if (leaves.empty()) {
          // No column is read (every provider field is missing): one batch of nulls per row group.
          ++group_at;
          co_return arrow::RecordBatch::Make(arrow::schema({}), reader->parquet_reader()->metadata()->RowGroup(g)->num_rows(),
                                             arrow::ArrayVector{});
        }
        if (auto started = start_buffering(group_at); !started) co_return std::unexpected(std::move(started.error()));
        if (request->context->prefetch_chunks) {
          auto buffered = co_await await_future(reader->parquet_reader()->WhenBuffered({g}, leaves));
          if (!buffered.ok()) co_return fail(FileReadPhase::ParquetBatchRead, buffered.status().ToString());
        }
        auto made = RowGroupDecoder::make(reader, g, leaves_per_root, request->decode_executor());
        if (!made.ok()) co_return fail(FileReadPhase::ParquetBatchRead, made.status().ToString());
        decoder = std::move(*made);
        first_batch_of_group = true;
        ++group_at;
      }
      // Decoding runs on the scan's decode pool, off the Asio workers.
      auto item = co_await await_future(decoder->next());
      if (!item.ok()) co_return fail(FileReadPhase::ParquetBatchRead, item.status().ToString());
      if (first_batch_of_group) {
        // The decoders hold their chunks now: fetch the next row group's while this one decodes.
        first_batch_of_group = false;
        if (auto started = start_buffering(group_at); !started) co_return std::unexpected(std::move(started.error()));
      }
      if (*item) co_return std::move(*item);
      decoder.reset();
    }
  }

  const delta::DeltaReadContext& ctx() const { return *request->context->delta_engine; }
  delta::ScanFileLabels labels() const { return {task.source_name, task.table_uri, task.path, task.snapshot_version}; }
  std::unexpected<CoreError> fail(FileReadPhase phase, std::string message) const {
    return std::unexpected(ctx().error(task.path, phase, ErrorSource(std::move(message))));
  }

  // The original positions of the next `rows` decoded rows: runs of consecutive positions.
  std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, CoreError> take_row_runs(std::int64_t rows) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t left = static_cast<std::uint64_t>(rows);
    while (left > 0) {
      if (range_at >= row_group_ranges.size()) {
        return fail(FileReadPhase::RowIndexGeneration, "missing native async original row-index column");
      }
      auto [first, count] = row_group_ranges[range_at];
      const std::uint64_t take = std::min<std::uint64_t>(count - range_used, left);
      out.emplace_back(first + range_used, take);
      range_used += take;
      left -= take;
      if (range_used == count) {
        ++range_at;
        range_used = 0;
      }
    }
    return out;
  }

  std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> reshape(const std::shared_ptr<arrow::RecordBatch>& batch) {
    if (!plan.needs_reshape) return batch;
    auto columns = reshape_columns(batch->columns(), batch->num_rows(), plan.provider_schema->fields(), plan.field_matches);
    if (!columns) return fail(FileReadPhase::ArrowConversion, columns.error());
    auto out = arrow::RecordBatch::Make(plan.provider_schema, batch->num_rows(), std::move(*columns));
    if (auto st = out->Validate(); !st.ok()) return fail(FileReadPhase::ArrowConversion, st.ToString());
    return out;
  }

  bool filters_rows() const { return request->handles.predicate_is_exact && request->handles.physical_predicate; }

  // The rows that pass an exact predicate and are not deleted (null: all): the deletion vector is
  // asked for the runs of original positions the batch was decoded from, and its deleted rows are
  // cleared in the predicate's mask. Applied before the physical-to-logical transform, so columns
  // the transform adds (partition values) are made for the kept rows only.
  std::expected<std::shared_ptr<arrow::BooleanArray>, CoreError> rows_to_keep(
      const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
    std::shared_ptr<arrow::BooleanArray> mask;
    if (filters_rows()) {
      auto evaluated = delta::evaluate_physical_predicate(ctx(), batch, task.path, request->handles);
      if (!evaluated) return std::unexpected(std::move(evaluated.error()));
      mask = std::move(*evaluated);
    }
    std::vector<std::uint32_t> offsets;
    if (selection) {
      applied = true;
      std::uint32_t base = 0;
      for (auto [first, count] : runs) {
        auto deleted = selection->deleted_in_rows(first, count, labels());
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        for (auto o : *deleted) offsets.push_back(base + o);
        base += static_cast<std::uint32_t>(count);
      }
    }
    return keep_mask(batch->num_rows(), offsets, ctx(), task.path, rows_deleted, mask);
  }

  // The kept rows of `batch`, with one copy of it; its columns are filtered on the decode pool.
  asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError>> keep_rows(
      const std::shared_ptr<arrow::RecordBatch>& batch, const std::shared_ptr<arrow::BooleanArray>& mask) {
    if (!mask) co_return batch;
    const std::int64_t kept = mask->true_count();
    if (kept == batch->num_rows()) co_return batch;
    if (kept == 0) co_return batch->Slice(0, 0);
    auto out = co_await await_future(filter_columns(batch, mask, request->decode_executor()));
    if (!out.ok()) co_return fail(FileReadPhase::DeletionVectorMasking, out.status().ToString());
    co_return std::move(*out);
  }

  std::expected<void, CoreError> finish_deletion_vector() {
    auto s = std::move(selection);
    selection.reset();
    if (!s) return {};
    // A file that produced no batch (all row groups skipped or filtered) never asked about a row,
    // which is no fault: nothing it would have returned was deleted.
    if (s->mode() == delta::DeletionVectorAccessMode::Fresh) return {};
    return s->finish(labels());
  }
};

NativeFileStream::NativeFileStream(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
NativeFileStream::NativeFileStream(NativeFileStream&&) noexcept = default;
NativeFileStream& NativeFileStream::operator=(NativeFileStream&&) noexcept = default;
NativeFileStream::~NativeFileStream() = default;

bool NativeFileStream::deletion_vector_loaded() const noexcept { return parts_->loaded; }
bool NativeFileStream::deletion_vector_applied() const noexcept { return parts_->applied; }
std::uint64_t NativeFileStream::deletion_vector_rows_deleted() const noexcept { return parts_->rows_deleted; }

asio::awaitable<std::expected<std::optional<std::shared_ptr<arrow::RecordBatch>>, CoreError>> NativeFileStream::next() {
  using Out = std::expected<std::optional<std::shared_ptr<arrow::RecordBatch>>, CoreError>;
  Parts& p = *parts_;
  auto item = co_await p.decode_next();
  if (!item) co_return std::unexpected(std::move(item.error()));
  std::shared_ptr<arrow::RecordBatch> batch = std::move(*item);
  if (!batch) {
    p.row_groups.clear();
    p.group_at = 0;
    if (auto done = p.finish_deletion_vector(); !done) co_return std::unexpected(std::move(done.error()));
    co_return Out(std::nullopt);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  if (p.row_index_requested) {
    auto r = p.take_row_runs(batch->num_rows());
    if (!r) co_return std::unexpected(std::move(r.error()));
    runs = std::move(*r);
  }
  auto shaped = p.reshape(batch);
  if (!shaped) co_return std::unexpected(std::move(shaped.error()));
  auto mask = p.rows_to_keep(*shaped, runs);
  if (!mask) co_return std::unexpected(std::move(mask.error()));
  std::shared_ptr<arrow::RecordBatch> kept = *shaped;
  if (!p.request->deliver_masks) {
    auto filtered = co_await p.keep_rows(*shaped, *mask);
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    kept = std::move(*filtered);
  }
  auto logical = delta::apply_physical_to_logical_transform(p.ctx(), kept, p.task.path, p.request->handles, p.task.transform);
  if (!logical) co_return std::unexpected(std::move(logical.error()));
  logical = delta::conform_to_schema(p.ctx(), *logical, p.task.path, p.request->handles.logical_schema);
  if (!logical) co_return std::unexpected(std::move(logical.error()));
  if (p.request->deliver_masks) co_return Out(with_keep_column(*logical, *mask));
  co_return Out(std::move(*logical));
}

arrow::internal::Executor* NativeFileReadRequest::decode_executor() const {
  return decode_pool ? decode_pool.get() : arrow::internal::GetCpuThreadPool();
}

const arrow::io::IOContext& NativeFileReadRequest::io_context() const {
  return read_threads ? read_threads->io_context() : arrow::io::default_io_context();
}

std::expected<std::shared_ptr<const NativeAsyncReaderContext>, CoreError> NativeAsyncReaderContext::create(
    const std::string& source_name, const std::string& table_uri,
    const std::map<std::string, std::string>& storage_options, std::uint64_t snapshot_version) {
  auto contexts = open_reader_contexts(source_name, table_uri, storage_options, snapshot_version);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  auto out = std::make_shared<NativeAsyncReaderContext>();
  out->source_name = source_name;
  out->table_uri = table_uri;
  out->store = contexts->table_root->engine->store;
  out->prefetch_chunks = contexts->table_root->engine->table_root.scheme != "file";
  out->delta_engine = std::move(contexts->table_root);
  out->deletion_vectors = std::move(contexts->deletion_vectors);
  out->snapshot_version = snapshot_version;
  return out;
}

std::expected<void, CoreError> prepare_native_async_reader(const std::string& source_name, const std::string& table_uri,
                                                           const std::map<std::string, std::string>& storage_options,
                                                           std::uint64_t snapshot_version) {
  auto ctx = NativeAsyncReaderContext::create(source_name, table_uri, storage_options, snapshot_version);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return {};
}

namespace {

std::expected<void, std::string> check_field(const arrow::Field& field, const std::string& path);

std::expected<void, std::string> check_type(const arrow::DataType& type, const std::string& path) {
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      return check_type(*type.field(0)->type(), path + ".element");
    case arrow::Type::MAP: {
      const auto& m = static_cast<const arrow::MapType&>(type);
      if (auto ok = check_type(*m.key_type(), path + ".key"); !ok) return ok;
      return check_type(*m.item_type(), path + ".value");
    }
    case arrow::Type::STRUCT:
      for (const auto& child : type.fields()) {
        if (auto ok = check_field(*child, path + "." + child->name()); !ok) return ok;
      }
      return {};
    default:
      return {};
  }
}

std::expected<void, std::string> check_field(const arrow::Field& field, const std::string& path) {
  if (const auto& md = field.metadata()) {
    if (md->Contains("delta.metadataSpec")) {
      return std::unexpected("native async reader does not support generated metadata column '" + path + "' yet");
    }
    if (auto v = md->Get("delta.isInternalColumn"); v.ok() && *v == "true") {
      return std::unexpected("native async reader does not support internal helper column '" + path + "' yet");
    }
    if (auto v = md->Get("parquet.field.id"); v.ok() && *v == "2147483646") {
      return std::unexpected("native async reader does not support file path metadata column '" + path + "' yet");
    }
  }
  return check_type(*field.type(), path);
}

}  // namespace

std::expected<void, std::string> check_native_supported_columns(const arrow::Schema& physical_schema) {
  for (const auto& f : physical_schema.fields()) {
    if (auto ok = check_field(*f, f->name()); !ok) return ok;
  }
  return {};
}

std::expected<NativeProjectionPlan, std::string> plan_native_projection(const std::vector<const parquet::schema::Node*>& roots,
                                                                        const arrow::Schema& file_schema,
                                                                        const std::shared_ptr<arrow::Schema>& provider_schema) {
  NativeProjectionPlan plan;
  plan.provider_schema = provider_schema;
  std::vector<std::optional<FieldMatch>> matches;
  for (const auto& field : provider_schema->fields()) {
    auto m = match_parquet_field_by_id(*field, roots, file_schema);
    if (!m) return std::unexpected(m.error());
    matches.push_back(std::move(*m));
  }
  for (const auto& m : matches) {
    if (m) plan.root_indexes.push_back(static_cast<int>(m->index));
  }
  std::sort(plan.root_indexes.begin(), plan.root_indexes.end());
  plan.root_indexes.erase(std::unique(plan.root_indexes.begin(), plan.root_indexes.end()), plan.root_indexes.end());
  bool needs_reshape = matches.size() != static_cast<std::size_t>(provider_schema->num_fields());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    auto& m = matches[i];
    const auto& field = provider_schema->field(static_cast<int>(i));
    if (!m) {
      if (!field->nullable()) return std::unexpected("non-nullable provider field '" + field->name() + "' is missing from the Parquet file");
      needs_reshape = true;
      continue;
    }
    const int root = static_cast<int>(m->index);
    auto at = std::lower_bound(plan.root_indexes.begin(), plan.root_indexes.end(), root);
    if (at == plan.root_indexes.end() || *at != root) return std::unexpected(std::string("matched Parquet root was not projected"));
    m->index = static_cast<std::size_t>(at - plan.root_indexes.begin());
    if (m->plan.kind != FieldReshapePlan::Kind::Keep || m->index != i || i >= plan.root_indexes.size() ||
        file_schema.field(plan.root_indexes[i])->name() != field->name()) {
      needs_reshape = true;
    }
  }
  plan.field_matches = std::move(matches);
  plan.needs_reshape = needs_reshape;
  return plan;
}

namespace {

// A step that waits on storage runs where the request says, never on the awaiting worker.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking_step(const NativeFileReadRequest& request, F step) {
  if (!request.blocking) co_return step();
  co_return co_await run_blocking_on(request.blocking, std::move(step));
}

}  // namespace

asio::awaitable<std::expected<NativeFileStream, CoreError>> native_async_read_file(std::shared_ptr<const NativeFileReadRequest> request,
                                                                                   FileTask task, ReadPermits permits) {
  request->metrics->files_started.add(1);
  auto parts = std::make_unique<NativeFileStream::Parts>();
  parts->request = request;
  parts->task = std::move(task);
  parts->permits = std::move(permits);
  auto& p = *parts;
  const auto& ctx = *request->context;
  const auto& handles = request->handles;

  if (auto ok = check_native_supported_columns(*handles.physical_schema); !ok) co_return p.fail(FileReadPhase::UnsupportedReadMode, ok.error());
  p.row_index_requested = p.task.deletion_vector.has_value();
  if (p.task.source_name != ctx.source_name || p.task.table_uri != ctx.table_uri || p.task.snapshot_version != ctx.snapshot_version) {
    co_return p.fail(FileReadPhase::FileMetadataConversion, "file task scan context does not match the native async reader context");
  }
  auto key = ctx.delta_engine->engine->resolve(p.task.path);
  if (!key) co_return p.fail(FileReadPhase::FilePathResolution, key.error().message);
  if (!p.task.size_bytes) co_return p.fail(FileReadPhase::FileMetadataConversion, "file size is required for native async Parquet reads");

  auto file = co_await blocking_step(*request, [&] { return ctx.store->open(*key); });
  if (!file) co_return p.fail(FileReadPhase::ParquetReadSetup, file.error().message);
  arrow::Future<std::unique_ptr<parquet::ParquetFileReader>> opening;
  try {
    parquet::ReaderProperties properties(support::data_memory_pool());
    if (!ctx.prefetch_chunks) {
      // Local pages are read as they are decoded, through a small buffer per column.
      properties.enable_buffered_stream();
      properties.set_buffer_size(kLocalReadBufferBytes);
    }
    opening = parquet::ParquetFileReader::OpenAsync(reading_through(std::move(*file), request->io_context()), properties);
  } catch (const std::exception& e) {
    co_return p.fail(FileReadPhase::ParquetReadSetup, e.what());
  }
  auto opened = co_await await_future(std::move(opening));
  if (!opened.ok()) co_return p.fail(FileReadPhase::ParquetReadSetup, opened.status().ToString());
  std::shared_ptr<parquet::FileMetaData> metadata = (*opened)->metadata();

  parquet::ArrowReaderProperties props;
  const auto total_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(metadata->num_rows(), 1));
  props.set_batch_size(static_cast<std::int64_t>(std::clamp<std::uint64_t>(request->batch_size, 1, total_rows)));
  props.set_use_threads(false);
  props.set_pre_buffer(false);  // the stream fetches one row group's chunks at a time itself
  // INT96 as nanoseconds overflows outside 1677..2262; the table's timestamps are microseconds.
  props.set_coerce_int96_timestamp_unit(arrow::TimeUnit::MICRO);
  auto made = parquet::arrow::FileReader::Make(support::data_memory_pool(), std::move(*opened), props);
  if (!made.ok()) co_return p.fail(FileReadPhase::ParquetReadSetup, made.status().ToString());
  p.reader = std::shared_ptr<parquet::arrow::FileReader>(std::move(*made));
  std::shared_ptr<arrow::Schema> file_schema;
  if (auto st = p.reader->GetSchema(&file_schema); !st.ok()) co_return p.fail(FileReadPhase::ParquetReadSetup, st.ToString());

  const parquet::SchemaDescriptor* descr = metadata->schema();
  const parquet::schema::GroupNode* root = descr->group_node();
  std::vector<const parquet::schema::Node*> roots;
  for (int i = 0; i < root->field_count(); ++i) roots.push_back(root->field(i).get());
  auto plan = plan_native_projection(roots, *file_schema, handles.physical_schema);
  if (!plan) co_return p.fail(FileReadPhase::ArrowConversion, plan.error());
  p.plan = std::move(*plan);

  std::vector<int> leaves;
  int last_root = -1;
  for (int c = 0; c < descr->num_columns(); ++c) {
    const int r = root->FieldIndex(*descr->GetColumnRoot(c));
    if (!std::binary_search(p.plan.root_indexes.begin(), p.plan.root_indexes.end(), r)) continue;
    leaves.push_back(c);
    if (r != last_root) p.leaves_per_root.emplace_back();
    p.leaves_per_root.back().push_back(c);
    last_root = r;
  }
  std::vector<int> row_groups;
  if (auto kept = select_row_groups(*metadata, handles.physical_predicate)) {
    row_groups = std::move(*kept);
  } else {
    for (int g = 0; g < metadata->num_row_groups(); ++g) row_groups.push_back(g);
  }
  request->metrics->row_groups_read.add(row_groups.size());
  request->metrics->row_groups_skipped.add(static_cast<std::uint64_t>(metadata->num_row_groups()) - row_groups.size());
  std::vector<std::uint64_t> first_rows;
  std::uint64_t offset = 0;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    first_rows.push_back(offset);
    offset += static_cast<std::uint64_t>(metadata->RowGroup(g)->num_rows());
  }
  for (int g : row_groups) {
    p.row_group_ranges.emplace_back(first_rows[static_cast<std::size_t>(g)], static_cast<std::uint64_t>(metadata->RowGroup(g)->num_rows()));
  }
  p.row_groups = std::move(row_groups);
  p.leaves = std::move(leaves);
  auto selection = co_await blocking_step(*request, [&] {
    return delta::load_deletion_vector_selection(*ctx.deletion_vectors, p.task.path, p.task.deletion_vector);
  });
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  p.selection = std::move(*selection);
  p.loaded = p.selection.has_value();
  co_return NativeFileStream(std::move(parts));
}

}  // namespace quorvel::query_engine
