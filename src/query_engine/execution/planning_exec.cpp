/*
 * Turns a bound Delta table scan into something DuckDB threads can run, then converts the Arrow
 * batches into DuckDB chunks. The create step plans projection, filters, file partitions and
 * thread count once, and starts an execution on the database's attached runtime or on a
 * process-wide fallback. After that the node is shared: threads claim partitions from an atomic
 * counter, while each keeps its own stream, current batch and filter state. A thread's next()
 * pulls batches through load_batch(), drops masked rows, applies the required filters, and
 * projects last. Scan errors are recorded for the query before they are thrown.
 */
#include "query_engine/execution/planning_exec.hpp"

#include <arrow/array.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <duckdb/common/arrow/arrow_wrapper.hpp>
#include <duckdb/parallel/task_scheduler.hpp>
#include <format>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "query_engine/catalog/provider.hpp"
#include "query_engine/planning/dynamic_partition_pruning.hpp"
#include "table_formats/delta/kernel/scan.hpp"

namespace quorvel::query_engine {
namespace {

// Executors for scans without a session runtime (tools and tests): two small io_contexts with their
// threads, one for the scans' asynchronous work, one for their blocking reads. Every thread starts
// here or none is left: one that cannot be started stops and joins those that did.
class FallbackRuntime {
 public:
  // On a thread start failure the early return destroys the half-built runtime, and its destructor
  // stops and joins the threads already running.
  static std::expected<std::unique_ptr<FallbackRuntime>, std::string> start() {
    std::unique_ptr<FallbackRuntime> runtime(new FallbackRuntime);
    // hardware_concurrency() may return 0 when the count is unknown, so at least two threads per
    // context are started. With 8 hardware threads this makes 16, 8 for each context.
    const auto n = std::max(2u, std::thread::hardware_concurrency());
    // Reserved up front so that adding a thread never has to reallocate the vector while earlier
    // threads are running.
    runtime->threads_.reserve(2 * std::size_t{n});
    try {
      for (unsigned i = 0; i < n; ++i) {
        runtime->threads_.emplace_back([io = &runtime->io_] { io->run(); });
        runtime->threads_.emplace_back([blocking = &runtime->blocking_] { blocking->run(); });
      }
    } catch (const std::system_error& e) {
      return std::unexpected(e.code().message());
    }
    return runtime;
  }
  // The order matters: stop() makes run() return even with handlers still queued, and the joins
  // must finish before the members go, because the threads hold raw pointers to both contexts.
  ~FallbackRuntime() {
    io_guard_.reset();
    blocking_guard_.reset();
    io_.stop();
    blocking_.stop();
    for (auto& thread : threads_) thread.join();
  }
  FallbackRuntime(const FallbackRuntime&) = delete;
  FallbackRuntime& operator=(const FallbackRuntime&) = delete;

  // The executors refer to contexts owned by this object, so the returned handles must not be used
  // after it is destroyed.
  ScanRuntime scans() {
    ScanRuntime scans;
    scans.io = io_.get_executor();
    scans.blocking = blocking_.get_executor();
    return scans;
  }

 private:
  FallbackRuntime() = default;

  asio::io_context io_;
  asio::io_context blocking_;
  // Without the guards, run() would return as soon as a context had no work, and its threads would
  // end before the first scan. They are initialized from the contexts, so they must be declared
  // after them.
  asio::executor_work_guard<asio::io_context::executor_type> io_guard_{io_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> blocking_guard_{blocking_.get_executor()};
  std::vector<std::thread> threads_;
};

report::CoreError filter_error(const DeltaTableProvider& provider, std::string reason) {
  return report::CoreError(report::CoreError::DeltaScanFilter{provider.source_name(), provider.table_uri(), std::move(reason)});
}

}  // namespace

// Several scan threads may fail at once; the first to take the lock wins and later errors are
// discarded.
void QueryScanMetrics::record_error(const report::CoreError& error) {
  std::lock_guard lock(mutex_);
  if (!first_error_) first_error_ = error;
}

std::optional<report::CoreError> QueryScanMetrics::first_error() const {
  std::lock_guard lock(mutex_);
  return first_error_;
}

// The DuckDB exception carries only the display text, so the structured error is first stored in
// the query's registered state, if there is one, where first_error() can return it.
void raise_scan_error(duckdb::ClientContext& context, const report::CoreError& error) {
  if (auto owner = context.registered_state->Get<QueryScanMetrics>(QueryScanMetrics::kKey)) owner->record_error(error);
  throw duckdb::IOException(error.display());
}

// The lock is held while the runtime starts, so concurrent first callers end up sharing a single
// one.
std::expected<ScanRuntime, std::string> default_scan_runtime() {
  // Made by the first scan that needs it, kept for the process; a start that failed is tried again.
  static std::mutex mutex;
  static std::unique_ptr<FallbackRuntime> runtime;
  std::lock_guard lock(mutex);
  if (!runtime) {
    auto started = FallbackRuntime::start();
    if (!started) return std::unexpected(std::move(started.error()));
    runtime = std::move(*started);
  }
  return runtime->scans();
}

namespace {
std::mutex g_runtimes_mutex;
// Keyed by the database's address, so an entry has to be detached before that address can belong
// to another database.
std::map<const duckdb::DatabaseInstance*, ScanRuntime> g_runtimes;
}  // namespace

void attach_scan_runtime(const duckdb::DatabaseInstance& database, ScanRuntime runtime) {
  std::lock_guard lock(g_runtimes_mutex);
  g_runtimes.insert_or_assign(&database, std::move(runtime));
}

void detach_scan_runtime(const duckdb::DatabaseInstance& database) {
  std::map<const duckdb::DatabaseInstance*, ScanRuntime>::node_type detached;
  {
    std::lock_guard lock(g_runtimes_mutex);
    // extract() moves the entry out without destroying it; for a database that was not attached
    // the node is empty and nothing happens.
    detached = g_runtimes.extract(&database);
  }
  // Dropped unlocked: this may end the runtime, which waits for threads that may look scans up.
}

// Returns a copy, so the caller's handle does not depend on the map entry. The map's lock is
// released before the fallback takes its own, so the two are not held together.
std::expected<ScanRuntime, std::string> scan_runtime_for(duckdb::ClientContext& context) {
  {
    std::lock_guard lock(g_runtimes_mutex);
    if (auto found = g_runtimes.find(&duckdb::DatabaseInstance::GetDatabase(context)); found != g_runtimes.end()) {
      return found->second;
    }
  }
  return default_scan_runtime();
}

// Planning runs in dependency order: projection, filters, library scan, partition target, file
// partitions, execution, chunk layout. A failing step returns its error and the half-filled node
// is dropped.
std::expected<duckdb::unique_ptr<DeltaScanPlanningExec>, report::CoreError> DeltaScanPlanningExec::create(
    duckdb::ClientContext& context, const DeltaTableProvider& provider, const duckdb::vector<duckdb::LogicalType>& bind_types,
    const duckdb::TableFunctionInitInput& input, ScanRuntime runtime) {
  auto node = duckdb::make_uniq<DeltaScanPlanningExec>();
  const auto& schema = *provider.schema();
  const auto& snapshot = provider.loaded_source().snapshot;
  auto& state = node->state_;
  state.source_name = provider.source_name();
  state.table_uri = provider.table_uri();
  state.snapshot_version = provider.snapshot_version();
  state.partition_columns = snapshot->partition_columns();
  // Sorting puts equal names side by side, which unique() needs to remove all duplicates: b, a, b
  // becomes a, b.
  std::ranges::sort(state.partition_columns);
  state.partition_columns.erase(std::ranges::unique(state.partition_columns).begin(), state.partition_columns.end());
  const std::unordered_set<std::string> partition_names(state.partition_columns.begin(), state.partition_columns.end());

  // Projection: the table columns among DuckDB's column ids, in their order.
  const std::vector<std::uint64_t> column_ids(input.column_ids.begin(), input.column_ids.end());
  auto projection = project_schema(state.source_name, state.table_uri, provider.schema(), table_projection(column_ids, schema));
  if (!projection) return std::unexpected(std::move(projection.error()));
  state.scan_projection = projection->indexes;

  // Filters: required ones are classified for skipping (and applied to rows by each thread); the
  // run-time ones are kept for dynamic pruning and counted into the scan's metrics below.
  auto columns = scan_columns(column_ids, std::vector<duckdb::LogicalType>(bind_types.begin(), bind_types.end()), schema);
  // The execution that owns the real metrics does not exist yet, so the counts are collected here
  // and added to it once it has been created.
  DeltaScanMetrics offer_counts;
  state.filters = plan_scan_filters(input.filters.get(), columns, schema, partition_names,
                                    provider.scan_options().reader_backend, offer_counts);
  const auto& classification = state.filters.classification;
  state.pushed_filter_count = classification.pushed_count;
  for (const auto& a : classification.analyses) {
    // A filter classed as pushable must carry a predicate. One without it would count as pushed
    // while contributing nothing to the scan, so planning stops instead.
    if (a.pushdown_class != PushdownClass::Unsupported && !a.predicate) {
      return std::unexpected(filter_error(provider, "pushed filters must be exact partition predicates or safely inexact mixed AND predicates"));
    }
  }

  // The Delta library scan over the projected columns (every filter column is among them: DuckDB
  // adds filter columns to the column ids) with the combined predicate.
  auto builder = delta::kernel::ScanBuilder(snapshot);
  builder.with_columns(delta_scan_column_names(*projection->column_names, classification))
      .with_predicate(state.filters.scan_predicate)
      .with_statistics(state.filters.statistics_aware);
  auto scan = builder.build();
  if (!scan) {
    return std::unexpected(report::CoreError(report::CoreError::DeltaScanConstruction{
        state.source_name, state.table_uri, report::ErrorSource(scan.error().message)}));
  }

  const ScanSourceIdentity source{state.source_name, state.table_uri, state.snapshot_version};
  // The session's target, not the engine's threads: those stay within the CPUs whatever it says.
  const auto engine_partitions = runtime.target_partitions.value_or(
      static_cast<std::uint64_t>(duckdb::TaskScheduler::GetScheduler(context).NumberOfThreads()));
  const auto resources = probe_system_resources();
  auto target = compute_partition_target(PartitionTargetOptions{}, source, provider.explicit_target_partitions(),
                                         engine_partitions, resources);
  if (!target) return std::unexpected(std::move(target.error()));
  node->target_ = *target;

  const ScanIdentity identity{state.source_name, state.table_uri, state.snapshot_version};
  auto plan = partition_file_tasks(identity, **scan, target->chosen_partitions);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto options = resolve_scan_execution_options(provider.scan_options(), target->chosen_partitions);
  if (!options) return std::unexpected(std::move(options.error()));
  node->options_ = *options;

  // Becomes true once a single exact filter has a predicate that reads data columns and is exact
  // for rows; filters on partition columns alone leave it false.
  bool exact_physical = false;
  for (const auto& a : classification.analyses) {
    exact_physical = exact_physical || (a.pushdown_class == PushdownClass::ExactPartitionPredicate && a.predicate &&
                                        a.predicate->references_data_columns && a.predicate->row_filter_exact);
  }
  node->dynamic_filter_count_ = state.filters.pruners.size();
  // Half the cores run the engine's side of the scan, the decode pool has the other half. Every
  // running partition holds its row group's decoders and batches in flight, so memory follows the
  // count: 16 threads on 16 cores held about half again as much as 8, and were no faster.
  const auto cores = resources.available_parallelism.value_or(std::max(1u, std::thread::hardware_concurrency()));
  // With a target of 12 on 16 cores this gives min(12, 8) = 8. On one core the halving gives 0,
  // which the outer max raises to 1.
  node->max_threads_ = std::max<std::uint64_t>(1, std::min(engine_partitions, cores / 2));
  // Has to be computed before the spec is built, since the plan is moved into it. Partitions bound
  // the count because threads beyond them would have nothing to read.
  const auto read_rows = engine_read_batch_rows(std::min<std::uint64_t>(node->max_threads_, plan->partitions.size()));
  DeltaScanSpec spec{identity,
                     std::map<std::string, std::string>(provider.loaded_source().storage_options.begin(),
                                                        provider.loaded_source().storage_options.end()),
                     DeltaScanSpec::handles_of(**scan),
                     exact_physical,
                     std::move(*plan),
                     *options,
                     dynamic_file_filters(state.filters.pruners, context),
                     /*share_files=*/true,
                     read_rows,
                     /*deliver_row_masks=*/true};
  auto execution = DeltaScanExecution::create(std::move(spec), runtime);
  if (!execution) return std::unexpected(std::move(execution.error()));
  node->execution_ = std::move(*execution);
  auto& metrics = node->execution_->mutable_metrics();
  metrics.dynamic_filters_received.add(offer_counts.dynamic_filters_received.get());
  metrics.dynamic_filters_accepted.add(offer_counts.dynamic_filters_accepted.get());
  metrics.dynamic_filters_unsupported.add(offer_counts.dynamic_filters_unsupported.get());

  // Chunk layout: one position per column id; table columns map to the batch's columns in order.
  int child = 0;
  // Columns without an Arrow type are virtual and take no batch column. For table, virtual, table
  // the batch indexes become 0, none, 1. The virtual position gets DuckDB's row-id marker here,
  // and next() later overwrites its vector with NULL.
  for (std::size_t i = 0; i < state.filters.columns->size(); ++i) {
    const auto& column = (*state.filters.columns)[i];
    node->chunk_types_.push_back(column.type);
    node->batch_columns_.push_back(column.arrow_type ? std::optional<int>(child++) : std::nullopt);
    node->arrow_column_ids_.push_back(column.arrow_type ? input.column_ids[i] : duckdb::COLUMN_IDENTIFIER_ROW_ID);
  }
  node->projection_ids_.assign(input.projection_ids.begin(), input.projection_ids.end());

  // Shares the execution's metrics with the query's registry, when the query has one.
  if (auto registered = context.registered_state->Get<QueryScanMetrics>(QueryScanMetrics::kKey)) {
    registered->registry.add(node->execution_->metrics());
  }
  return node;
}

// Splits a per-scan row budget among the threads, so fewer threads read larger batches, but never
// goes below the fixed minimum. Zero threads count as one, which avoids a division by zero.
std::uint64_t engine_read_batch_rows(std::uint64_t threads) noexcept {
  return std::max(kEngineReadBatchRows, kEngineReadRowsPerScan / std::max<std::uint64_t>(threads, 1));
}

// A scan with no partitions still reports one thread; that thread's first claim finds nothing and
// it ends with an empty chunk.
duckdb::idx_t DeltaScanPlanningExec::MaxThreads() const {
  return std::max<duckdb::idx_t>(1, std::min<duckdb::idx_t>(max_threads_, execution_->partition_count()));
}

int DeltaScanPlanningExec::output_columns() const noexcept { return execution_->output_schema()->num_fields(); }

// Each index is handed out once. Relaxed order is enough because only the uniqueness of the
// counter value matters here. With 3 partitions the callers get 0, 1 and 2, and later ones get
// none while the counter keeps rising.
std::optional<std::uint64_t> DeltaScanPlanningExec::claim_partition() noexcept {
  const auto index = next_partition_.fetch_add(1, std::memory_order_relaxed);
  if (index >= execution_->partition_count()) return std::nullopt;
  return index;
}

std::expected<std::unique_ptr<PartitionStream>, ExecuteError> DeltaScanPlanningExec::execute(std::uint64_t partition,
                                                                                           std::uint64_t batch_size) {
  return execution_->execute(partition, batch_size);
}

namespace {

// "None", or "Some([0, 2])".
std::string projection_text(const std::optional<std::vector<std::uint64_t>>& projection) {
  if (!projection) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < projection->size(); ++i) out += (i ? ", " : "") + std::to_string((*projection)[i]);
  return out + "])";
}

// Escapes only quotes and backslashes; other characters, line breaks included, pass through
// unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string DeltaScanPlanningExec::display() const {
  return std::format("DeltaScanPlanningExec: source={}, snapshot_version={}, projection={}, partitions={}",
                     state_.source_name, state_.snapshot_version, projection_text(state_.scan_projection), partition_count());
}

std::string DeltaScanPlanningExec::debug_string() const {
  return planning_exec_debug_string(state_, target_, partition_count(), options_, dynamic_filter_count_);
}

// Takes its values as arguments rather than reading a node, so the text can be produced without a
// planned scan.
std::string planning_exec_debug_string(const DeltaScanState& state, const PartitionTarget& target, std::uint64_t partition_count,
                                       const DeltaProviderScanExecutionOptions& options, std::uint64_t dynamic_filter_count) {
  return std::format(
      "DeltaScanPlanningExec {{ source_name: {}, snapshot_version: {}, scan_projection: {}, partition_target: {}, "
      "partition_target_source: {}, partition_count: {}, execution_options: {}, pushed_filter_count: {}, "
      "dynamic_filter_count: {} }}",
      debug_quoted(state.source_name), state.snapshot_version, projection_text(state.scan_projection), target.chosen_partitions,
      debug_name(target.source), partition_count, debug_string(options), state.pushed_filter_count, dynamic_filter_count);
}

// Claims no partition yet; that waits for the first load_batch(). The batch size is raised to at
// least 1, and the Arrow wrapper starts as an empty placeholder that the first batch replaces.
DeltaScanLocalState::DeltaScanLocalState(duckdb::ClientContext& context, const DeltaScanPlanningExec& node,
                                         std::uint64_t output_batch_size)
    : output_batch_size_(std::max<std::uint64_t>(output_batch_size, 1)),
      arrow_(duckdb::make_uniq<duckdb::ArrowArrayWrapper>(), context),
      row_filter_(context, node.scan_state().filters.filters.required) {
  // Sized for every chunk position, including columns read only for filters, which next() projects
  // away at the end.
  arrow_.all_columns.Initialize(context, node.chunk_types());
}

// Loads the next batch with at least one kept row into the Arrow state, moving on to new
// partitions as streams run out. Returns false once no partition is left to claim.
bool DeltaScanLocalState::load_batch(duckdb::ClientContext& context, DeltaScanPlanningExec& node) {
  while (true) {
    if (!stream_) {
      auto partition = node.claim_partition();
      if (!partition) return false;
      auto stream = node.execute(*partition, output_batch_size_);
      if (!stream) {
        // A plain execution message is thrown as an executor error without being recorded; the
        // other kind carries a core error and goes through raise_scan_error(), which does not
        // return.
        if (const auto* message = stream.error().execution_message()) throw duckdb::ExecutorException(*message);
        raise_scan_error(context, *stream.error().core_error());
      }
      stream_ = std::move(*stream);
    }
    auto item = stream_->next();
    if (!item) raise_scan_error(context, item.error());
    auto batch = *item;
    // An empty item marks the end of this partition. Dropping the stream makes the next pass claim
    // another one.
    if (!batch) {
      stream_.reset();
      continue;
    }
    // Deleted rows (and those an exact predicate rejects) arrive marked in a last keep column and
    // are dropped from each converted chunk: cheaper than copying the kept rows of every column.
    keep_ = nullptr;
    std::uint64_t rows = static_cast<std::uint64_t>(batch->num_rows());
    // The mask is recognized only by the batch having more columns than the output schema, so any
    // other extra column would be taken for it.
    if (batch->num_columns() > node.output_columns()) {
      keep_ = std::static_pointer_cast<arrow::BooleanArray>(batch->column(batch->num_columns() - 1));
      rows = static_cast<std::uint64_t>(keep_->true_count());
    }
    // Batches with nothing kept are skipped before any conversion work and without using up a
    // batch index.
    if (rows == 0) continue;
    // One child per chunk position: virtual columns get a null placeholder that is never read.
    arrow::ArrayVector arrays;
    arrow::FieldVector fields;
    for (std::size_t i = 0; i < node.batch_columns().size(); ++i) {
      if (auto child = node.batch_columns()[i]) {
        arrays.push_back(batch->column(*child));
        fields.push_back(batch->schema()->field(*child));
      } else {
        // The placeholder must be as long as the batch, since all columns of a record batch share
        // one length.
        auto nulls = arrow::MakeArrayOfNull(arrow::int64(), batch->num_rows());
        if (!nulls.ok()) throw duckdb::IOException(nulls.status().ToString());
        arrays.push_back(*nulls);
        fields.push_back(arrow::field("__quorvel_virtual_" + std::to_string(i), arrow::int64()));
      }
    }
    auto shaped = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), std::move(arrays));
    auto wrapper = duckdb::make_shared_ptr<duckdb::ArrowArrayWrapper>();
    // The exported C structure keeps the buffers alive until it is released, so the Arrow batch
    // itself may go out of scope here.
    auto exported = arrow::ExportRecordBatch(*shaped, &wrapper->arrow_array);
    if (!exported.ok()) throw duckdb::IOException(exported.ToString());
    arrow_.chunk = std::move(wrapper);
    arrow_.Reset();
    // Counts physical rows, not kept ones, because the chunk offset walks over masked rows too.
    batch_rows_ = batch->num_rows();
    // Consecutive batches share an index while their kept rows fit the output size, even across
    // partitions. With size 100 and batches keeping 60, 30 and 20 rows, the first two share an
    // index (90) and the third would reach 110, so it takes a new one. An oversized batch gets its
    // own index.
    if (!rows_in_index_ || *rows_in_index_ + rows > output_batch_size_) {
      batch_index_ = node.next_batch_index();
      rows_in_index_ = 0;
    }
    *rows_in_index_ += rows;
    return true;
  }
}

// Loops until a chunk has rows left after masking and filtering. DuckDB reads an empty chunk as
// the end of the scan, so one is returned only when load_batch() finds no more.
void DeltaScanLocalState::next(duckdb::ClientContext& context, DeltaScanPlanningExec& node,
                               const duckdb::arrow_column_map_t& converters, duckdb::DataChunk& output) {
  while (true) {
    if (static_cast<std::int64_t>(arrow_.chunk_offset) >= batch_rows_) {
      if (!load_batch(context, node)) {
        output.SetCardinalityUnsafe(0);
        return;
      }
    }
    // A batch of 5000 rows with vectors of 2048 is converted in steps of 2048, 2048 and 904.
    const auto count = std::min<duckdb::idx_t>(STANDARD_VECTOR_SIZE, static_cast<duckdb::idx_t>(batch_rows_) - arrow_.chunk_offset);
    auto& all = arrow_.all_columns;
    // The previous pass may have sliced these vectors or made some constant, so they are restored
    // before being written again.
    all.Reset();
    all.SetChildCardinality(count);
    all.SetCardinalityUnsafe(count);
    if (arrow_.column_ids.empty()) arrow_.column_ids = node.arrow_column_ids();
    duckdb::ArrowTableFunction::ArrowToDuckDB(arrow_, converters, all, true);
    for (std::size_t i = 0; i < node.batch_columns().size(); ++i) {
      if (!node.batch_columns()[i]) {
        all.data[i].SetVectorType(duckdb::VectorType::CONSTANT_VECTOR);
        duckdb::ConstantVector::SetNull(all.data[i], true);
      }
    }
    const auto offset = static_cast<std::int64_t>(arrow_.chunk_offset);
    // Advanced after the conversion, which reads from the current offset, but before any continue
    // below; otherwise a fully rejected chunk would be converted again forever.
    arrow_.chunk_offset += count;
    if (keep_) {
      duckdb::idx_t kept = 0;
      for (duckdb::idx_t i = 0; i < count; ++i) {
        const auto row = offset + static_cast<std::int64_t>(i);
        // The mask covers the whole batch while the selection is relative to this chunk: at offset
        // 2048, position 5 checks row 2053. A null mark counts as dropped, matching true_count()
        // in load_batch().
        if (keep_->IsValid(row) && keep_->Value(row)) keep_selection_.set_index(kept++, i);
      }
      if (kept == 0) continue;
      // A chunk that keeps all its rows needs no selection and stays unsliced.
      if (kept < count) all.Slice(keep_selection_, kept);
    }
    // Runs before the projection because a filter may need columns that are not part of the
    // output.
    if (row_filter_.apply(all) == 0) continue;
    // The output refers to this state's vectors instead of copying them, so its contents hold only
    // until the next call resets them.
    if (node.projection_ids().empty()) {
      output.Reference(all);
    } else {
      output.ReferenceColumns(all, std::vector<duckdb::column_t>(node.projection_ids().begin(), node.projection_ids().end()));
    }
    return;
  }
}

}  // namespace quorvel::query_engine
