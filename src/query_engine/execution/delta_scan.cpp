/*
 * Turns a planned Delta scan into pull streams, one per executed partition. Preparing a stream
 * settles how the predicate may be applied and how many rows a read asks for, then packs the work
 * into a closure that the first pull runs, as a coroutine or as a job on the blocking pool. Task
 * and stream share a channel and a stop flag; limiters, metrics and the task tracker belong to the
 * whole scan. Stopping raises the flag first, then closes the channel and wakes permit waits;
 * shutdown also waits until the tracker is idle.
 */
#include "query_engine/execution/delta_scan.hpp"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/thread_pool.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <format>
#include <system_error>
#include <thread>

#include "query_engine/execution/async_scheduler.hpp"
#include "query_engine/execution/file_reader.hpp"
#include "query_engine/execution/native_async_reader.hpp"
#include "query_engine/planning/partition_target.hpp"
#include "support/data_memory/data_memory_pool.hpp"
#include "table_formats/delta/kernel/expression.hpp"
#include "table_formats/delta/kernel/scan.hpp"

namespace quorvel::query_engine {
namespace {

using report::CoreError;

// Rows may be dropped by the physical predicate only where its evaluation agrees with the SQL
// engine's: floating-point comparisons differ on NaN (the engine ranks NaN above every number).
bool safe_to_filter_rows(const delta::kernel::Expression& predicate, const arrow::Schema& physical) {
  // Walks each referenced path down from the schema: for a.b, a is looked up among the top-level
  // fields and b inside a's struct type. A column that cannot be resolved makes the answer false,
  // which only gives up dropping rows in the reader.
  for (const auto& path : delta::kernel::referenced_columns(predicate)) {
    std::shared_ptr<arrow::DataType> type;
    const arrow::Schema* level = &physical;
    std::shared_ptr<arrow::Field> field;
    for (const auto& part : path) {
      if (level) {
        field = level->GetFieldByName(part);
      } else {
        field = type && type->id() == arrow::Type::STRUCT ? static_cast<const arrow::StructType&>(*type).GetFieldByName(part) : nullptr;
      }
      if (!field) return false;
      type = field->type();
      level = nullptr;
    }
    // An empty path leaves no type and fails here too, as does a nested leaf, whose children could
    // hold floating-point values.
    if (!type || arrow::is_floating(type->id()) || type->num_fields() > 0) return false;
  }
  return true;
}

report::CoreError partition_start_error(std::string_view what) {
  return report::CoreError(report::CoreError::Config{std::format("scan partition failed: {}", what)});
}

// An exception out of the task (a blocking step whose thread could not be started) ends the
// partition's stream with an error: a detached task's exception would be lost and its reader wait.
asio::awaitable<void> tracked(asio::awaitable<void> task, TaskTracker::Guard guard, std::shared_ptr<ScanChannel> channel) {
  // Filled in the handler and sent after it, since a handler cannot co_await. A native task that
  // ends normally has finished the channel itself, so only a failed one needs finish() here, after
  // the error was sent.
  std::optional<report::CoreError> failed;
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    failed = partition_start_error(e.what());
  }
  if (failed) {
    co_await channel->async_send(ScanItem(std::unexpected(std::move(*failed))), asio::use_awaitable);
    channel->finish();
  }
  (void)guard;
}

}  // namespace

std::size_t scan_decode_threads() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the inner lower bound;
  // the outer one covers a single core, where 1 / 2 gives 0. With 8 cores the result is 4.
  const auto cores = probe_system_resources().available_parallelism.value_or(std::max(1u, std::thread::hardware_concurrency()));
  return std::max<std::uint64_t>(1, cores / 2);
}

std::expected<std::shared_ptr<ScanThreads>, std::string> make_scan_decode_pool() {
  return ScanThreads::start(scan_decode_threads(), "quorvel-decode", support::data_memory_pool());
}

std::expected<std::shared_ptr<ScanThreads>, std::string> make_scan_read_threads() {
  return ScanThreads::start(kScanReadThreads, "quorvel-io", support::data_memory_pool());
}


// The last field, predicate_is_exact, starts false because execute() decides it for each
// partition.
delta::ScanStateHandles DeltaScanSpec::handles_of(const delta::kernel::Scan& scan) {
  return delta::ScanStateHandles{scan.physical_schema(), scan.logical_schema(), scan.physical_predicate(), false};
}

PartitionStream::PartitionStream(std::shared_ptr<ScanChannel> channel, std::shared_ptr<StopState> stop,
                                 std::shared_ptr<AsyncReadLimiter> async_limiter, std::shared_ptr<SyncReadLimiter> sync_limiter,
                                 std::move_only_function<void()> start)
    : channel_(std::move(channel)), stop_(std::move(stop)), async_limiter_(std::move(async_limiter)),
      sync_limiter_(std::move(sync_limiter)), start_(std::move(start)) {}

// The flag goes up before the waits are cancelled: cancelling reaches only waits already
// registered, and a later one sees the flag. Closing the channel fails a send that is waiting for
// room. The task is not waited for here, and one that was never started is dropped with its
// closure.
PartitionStream::~PartitionStream() {
  stop_->stopped.store(true, std::memory_order_release);
  channel_->close();
  if (async_limiter_) async_limiter_->cancel(stop_.get());
  if (sync_limiter_) sync_limiter_->wake_all();
}

std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError> PartitionStream::next() {
  if (done_) return nullptr;
  if (start_) {
    auto start = std::move(start_);
    // A moved-from function has an unspecified state, so it is cleared to keep a second call from
    // starting the task again.
    start_ = nullptr;
    try {
      start();
    } catch (const std::exception& e) {  // its thread could not be started
      done_ = true;
      return std::unexpected(partition_start_error(e.what()));
    }
  }
  auto item = channel_->receive();
  if (!item) {
    done_ = true;
    return nullptr;
  }
  // An error is handed out once; later calls return nullptr without reading the channel.
  if (!*item) done_ = true;
  return std::move(*item);
}

DeltaScanExecution::DeltaScanExecution(DeltaScanSpec spec, ScanRuntime runtime)
    : spec_(std::move(spec)), runtime_(std::move(runtime)), tracker_(std::make_shared<TaskTracker>()) {
  const std::uint64_t partitions = spec_.plan.partitions.size();
  sync_limiter_ = std::make_shared<SyncReadLimiter>(spec_.options, partitions);
  async_limiter_ = std::make_shared<AsyncReadLimiter>(spec_.options, partitions);
  if (spec_.share_files && spec_.options.reader_backend == ReaderBackend::NativeAsync) {
    shared_files_ = std::make_shared<SharedFileQueue>(spec_.plan.partitions);
  }
  metrics_ = std::make_shared<DeltaScanMetrics>();
  metrics_->estimated_rows = spec_.plan.estimated_rows;
  metrics_->estimated_bytes = spec_.plan.estimated_bytes;
  metrics_->source_name = spec_.identity.source_name;
  metrics_->snapshot_version = spec_.identity.snapshot_version;
  metrics_->scan_partitions_planned = partitions;
  metrics_->files_planned = spec_.plan.file_count();
  metrics_->reader_backend = spec_.options.reader_backend;
  metrics_->scan_metadata_exhausted = spec_.plan.scan_metadata_exhausted;
}

std::expected<std::unique_ptr<DeltaScanExecution>, CoreError> DeltaScanExecution::create(DeltaScanSpec spec, ScanRuntime runtime) {
  if (!spec.handles.physical_schema || !spec.handles.logical_schema) {
    return std::unexpected(CoreError(CoreError::Config{"Delta scan execution requires physical and logical schemas"}));
  }
  // Before any partition task runs: registering while a task filters or casts makes its lookup fail.
  delta::kernel::ensure_compute();
  return std::unique_ptr<DeltaScanExecution>(new DeltaScanExecution(std::move(spec), std::move(runtime)));
}

// Tasks end before any member is destroyed, the runtime's owner among them.
DeltaScanExecution::~DeltaScanExecution() { shutdown(); }

void DeltaScanExecution::shutdown() {
  std::vector<std::pair<std::weak_ptr<ScanChannel>, std::shared_ptr<StopState>>> started;
  {
    // Copied so that the lock is not held during the calls below. A partition prepared but not yet
    // pulled is in the list too: its flag is raised, and a native task started later stops at its
    // first look.
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    started = started_;
  }
  for (auto& [channel, stop] : started) {
    stop->stopped.store(true, std::memory_order_release);
    if (auto c = channel.lock()) c->close();
    async_limiter_->cancel(stop.get());
  }
  sync_limiter_->wake_all();
  // Blocks until each guard is dropped, including those of detached file opens. On a thread the
  // tasks need, this would wait for itself.
  tracker_->wait_idle();
}

std::expected<std::unique_ptr<PartitionStream>, ExecuteError> DeltaScanExecution::execute(std::uint64_t partition,
                                                                                       std::uint64_t batch_size) {
  const std::uint64_t count = partition_count();
  if (partition >= count) {
    return std::unexpected(ExecuteError::execution("Delta scan execution partition " + std::to_string(partition) +
                                                   " is out of range for " + std::to_string(count) + " planned partitions"));
  }
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return std::unexpected(CoreError(CoreError::Config{"Delta scan execution was shut down"}));
  }
  metrics_->output_batch_size.set(batch_size);
  const auto& files = spec_.plan.partitions[partition].tasks;
  auto stop = std::make_shared<StopState>();
  auto channel = std::make_shared<ScanChannel>(static_cast<std::size_t>(spec_.options.output_buffer_capacity_per_partition));
  // A channel finished in advance needs no limiter and no start closure: the first next() finds
  // the end at once. This holds with shared files too, so such a partition takes none from its
  // siblings.
  if (files.empty()) {
    channel->finish();
    return std::make_unique<PartitionStream>(channel, stop, nullptr, nullptr);
  }
  const auto& id = spec_.identity;
  delta::ScanStateHandles handles = spec_.handles;
  bool has_dv = false;
  for (const auto& f : files) has_dv = has_dv || f.deletion_vector.has_value();
  const bool kernel = spec_.options.reader_backend == ReaderBackend::OfficialKernel;
  const bool exact = spec_.exact_physical_predicate && handles.physical_predicate != nullptr;
  const bool filter_rows = exact && safe_to_filter_rows(*handles.physical_predicate, *handles.physical_schema);
  // Deletion vectors name rows by their position in the file. Once a predicate has dropped rows, a
  // reader without original indexes can no longer match those positions, and an exact predicate
  // cannot simply be left out.
  if (has_dv && kernel && exact) {
    return std::unexpected(ExecuteError::execution(
        "Delta scan cannot drop an exact physical predicate for deletion-vector file tasks on a backend without original row-index accounting"));
  }
  // The predicate is not exact here, so the reader can go without it and keep the row positions
  // intact.
  if (has_dv && kernel) {
    handles.physical_predicate = nullptr;
    handles.predicate_is_exact = false;
  } else {
    handles.predicate_is_exact = filter_rows;
  }
  std::uint64_t batch = batch_size == 0 ? 8192 : batch_size;
  if (const auto cap = spec_.max_read_batch_rows; cap > 0 && batch > cap) {
    // The batch size split into equal parts of at most `cap` rows, so whole read batches fill it.
    const std::uint64_t parts = (batch + cap - 1) / cap;
    // Both divisions round up: for 8192 rows and a cap of 3000, parts is 11191 / 3000 = 3 and the
    // batch 8194 / 3 = 2731, so three reads cover 8192. The result cannot exceed the cap.
    batch = (batch + parts - 1) / parts;
  }

  if (kernel) {
    auto reader = FileReaderContext::create(id.source_name, id.table_uri, spec_.storage_options, id.snapshot_version);
    if (!reader) return std::unexpected(std::move(reader.error()));
    if (auto ok = sync_limiter_->check_partition(partition); !ok) return std::unexpected(std::move(ok.error()));
    {
      // Registered only after the checks that can fail, and before the stream is handed out, so
      // shutdown() can reach it.
      std::lock_guard lock(mutex_);
      started_.emplace_back(channel, stop);
    }
    KernelPartitionArgs args{files, std::move(handles), metrics_, channel, spec_.dynamic_filters,
                             sync_limiter_, partition, std::move(*reader), stop, batch, spec_.deliver_row_masks};
    auto start = [args = std::move(args), blocking = runtime_.blocking, tracker = tracker_]() mutable {
      // The guard is made on the calling thread, so a job still waiting in the pool already counts
      // and wait_idle() cannot pass it by.
      asio::post(blocking, [args = std::move(args), guard = TaskTracker::enter(tracker)]() mutable {
        run_kernel_partition_blocking(std::move(args));
      });
    };
    return std::make_unique<PartitionStream>(channel, stop, nullptr, sync_limiter_, std::move(start));
  }

  auto context = NativeAsyncReaderContext::create(id.source_name, id.table_uri, spec_.storage_options, id.snapshot_version);
  if (!context) return std::unexpected(std::move(context.error()));
  auto request = std::make_shared<NativeFileReadRequest>(NativeFileReadRequest{batch, std::move(*context), metrics_, std::move(handles), runtime_.decode,
                                                                                runtime_.blocking, spec_.deliver_row_masks,
                                                                                runtime_.reads});
  if (auto ok = async_limiter_->check_partition(partition); !ok) return std::unexpected(std::move(ok.error()));
  {
    std::lock_guard lock(mutex_);
    started_.emplace_back(channel, stop);
  }
  NativePartitionArgs args{shared_files_ ? std::vector<FileTask>{} : files,
                           shared_files_,
                           metrics_,
                           std::move(request),
                           async_limiter_,
                           partition,
                           spec_.dynamic_filters,
                           channel,
                           spec_.options.native_async_prefetch_file_count_per_partition,
                           stop,
                           tracker_};
  // Runs now rather than at the first next(), so the queue is told of this partition before its
  // task exists.
  if (shared_files_) shared_files_->start(partition);
  auto start = [args = std::move(args), io = runtime_.io, tracker = tracker_]() mutable {
    // Taken before args is moved away; tracked() needs the channel to report an exception that
    // escapes the task.
    auto channel = args.sender;
    asio::co_spawn(io, tracked(run_native_async_partition(std::move(args)), TaskTracker::enter(tracker), std::move(channel)),
                   asio::detached);
  };
  return std::make_unique<PartitionStream>(channel, stop, async_limiter_, nullptr, std::move(start));
}

}  // namespace quorvel::query_engine
