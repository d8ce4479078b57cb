/*
 * Runs one partition as a coroutine that drains its files one after another while further files
 * open ahead. Each open is a detached coroutine that puts its outcome into a slot; the partition
 * awaits the slots from the front of a queue, so batches keep the scheduling order however the
 * opens finish. A file that survives pruning is held until its permits are granted, then moves
 * into the open with them. Batches and errors go into the partition's channel, which suspends the
 * loop when full and is finished last.
 */
#include "query_engine/execution/async_scheduler.hpp"

#include <arrow/record_batch.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::query_engine {
namespace {

using OpenResult = std::expected<NativeFileStream, report::CoreError>;

// The result of one file open, waited for in scheduling order.
class OpenSlot {
 public:
  explicit OpenSlot(std::string file) : path(std::move(file)) {}
  const std::string path;

  // Stores the result before looking for a waiter, so a wait that comes later finds it and
  // completes at once. There is room for one waiter only.
  void set(OpenResult r) {
    std::optional<Completion<>> waiter;
    {
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(r));
      waiter.swap(waiter_);
    }
    if (waiter) (*waiter)();
  }
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          Completion<> h = detail::make_completion<>(std::move(handler));
          {
            std::lock_guard lock(mutex_);
            // Tested and registered under the lock set() uses; otherwise a result could land
            // between the two steps and the waiter would never be called.
            if (!result_) {
              waiter_.emplace(std::move(h));
              return;
            }
          }
          h();
        },
        token);
  }
  // Call once, after async_wait completed: the result is dereferenced without a check and moved
  // out.
  OpenResult take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::optional<OpenResult> result_;
  std::optional<Completion<>> waiter_;
};

ScanIdentity scan_of(const NativeFileReadRequest& request) {
  const auto& c = *request.context;
  return ScanIdentity{c.source_name, c.table_uri, c.snapshot_version};
}

// Detached: whatever happens, the slot gets a result (an exception becomes the file's error), or
// the partition would wait for it forever.
asio::awaitable<void> open_into_slot(std::shared_ptr<const NativeFileReadRequest> request, FileTask task, ReadPermits permits,
                                     std::shared_ptr<OpenSlot> slot, TaskTracker::Guard guard) {
  // Copied first because the task is moved into the reader, while an error still has to name the
  // file. The guard parameter lives as long as this coroutine, so the tracker counts an open that
  // nobody awaits any more.
  const std::string path = task.path;
  std::exception_ptr failure;
  try {
    auto result = co_await native_async_read_file(request, std::move(task), std::move(permits));
    slot->set(std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) slot->set(std::unexpected(escaped_error(scan_of(*request), path, report::FileReadPhase::ParquetReadSetup, failure)));
  (void)guard;
}

// The stream reports running totals, so the reported_ fields remember what the metrics already
// have and repeated calls add only the difference: with 5 deleted rows reported and 8 now, 3 are
// added.
void account_deletion_vector(NativeFileStream& s, DeltaScanMetrics& m) {
  if (s.deletion_vector_loaded() && !s.reported_loaded) {
    m.deletion_vector_payloads_loaded.add(1);
    s.reported_loaded = true;
  }
  if (s.deletion_vector_applied() && !s.reported_applied) {
    m.deletion_vectors_applied.add(1);
    s.reported_applied = true;
  }
  if (s.deletion_vector_rows_deleted() > s.reported_rows_deleted) {
    m.deletion_vector_rows_deleted.add(s.deletion_vector_rows_deleted() - s.reported_rows_deleted);
    s.reported_rows_deleted = s.deletion_vector_rows_deleted();
  }
}

class PartitionRun {
 public:
  // Keeps a reference to the arguments and an iterator into their task list, so they must outlive
  // the run and the list must not change size.
  explicit PartitionRun(NativePartitionArgs& a) : a_(a), pending_(a.tasks.begin()) {}

  asio::awaitable<void> run() {
    auto& m = *a_.metrics;
    m.scan_partitions_started.add(1);
    while (true) {
      if (stopped()) co_return;
      // The file to drain next still sits in the queue here, hence the extra one: a prefetch of 2
      // allows 3 opens, and 2 once that file is taken out.
      schedule_ahead(a_.prefetch + 1);
      if (in_flight_.empty()) {
        // Nothing is held now, so waiting for permits cannot block anyone who waits for us.
        FileTask* task = next_kept();
        if (!task) {
          m.scan_partitions_completed.add(1);
          co_return;
        }
        auto permits = co_await a_.limiter->acquire(a_.partition, a_.stop);
        if (!permits) {
          if (!stopped()) co_await send(std::unexpected(std::move(permits.error())));
          co_return;
        }
        start_open(std::move(*permits));
      }
      auto slot = std::move(in_flight_.front());
      in_flight_.pop_front();
      current_path_ = slot->path;
      draining_ = false;
      co_await slot->async_wait(asio::use_awaitable);
      auto opened = slot->take();
      if (!opened) {
        // The first failed file ends the partition. Opens still in flight keep their own reference
        // to their slots and finish unobserved.
        account_failed_file(opened.error(), m);
        co_await send(std::unexpected(std::move(opened.error())));
        co_return;
      }
      NativeFileStream current = std::move(*opened);
      draining_ = true;
      account_deletion_vector(current, m);
      while (true) {
        if (stopped()) co_return;
        schedule_ahead(a_.prefetch);
        auto item = co_await current.next();
        account_deletion_vector(current, m);
        if (!item) {
          account_failed_file(item.error(), m);
          co_await send(std::unexpected(std::move(item.error())));
          co_return;
        }
        if (!*item) {
          m.files_completed.add(1);
          current_path_.clear();
          break;
        }
        // Counted before the send, which moves the batch away, but added only after the channel
        // accepted it.
        const auto rows = delivered_rows(***item, *a_.request->handles.logical_schema);
        if (!co_await send(std::move(**item))) co_return;
        m.batches_produced.add(1);
        m.rows_produced.add(rows);
      }
    }
  }

 private:
  bool stopped() const { return (a_.stop && a_.stop->is_stopped()) || a_.sender->closed(); }

  asio::awaitable<bool> send(ScanItem item) { co_return co_await a_.sender->async_send(std::move(item), asio::use_awaitable); }

  // The next file dynamic pruning keeps (pruned ones are counted and dropped once).
  FileTask* next_kept() {
    // A kept file stays here when no permit was free, so asking again neither prunes it twice nor
    // takes another one.
    if (kept_) return &*kept_;
    while (auto t = take()) {
      if (dynamic_prune(a_.dynamic_filters, *a_.metrics, *t)) {
        kept_.emplace(std::move(*t));
        return &*kept_;
      }
    }
    return nullptr;
  }
  std::optional<FileTask> take() {
    if (a_.shared_files) return a_.shared_files->next(a_.partition);
    if (pending_ == a_.tasks.end()) return std::nullopt;
    return std::move(*pending_++);
  }

  // Opens files ahead while both permits are free right now.
  void schedule_ahead(std::uint64_t target) {
    while (in_flight_.size() < target && next_kept()) {
      auto scan = try_scan_permit();
      if (!scan) return;
      auto part = try_partition_permit();
      // Returning here drops the scan permit too, so the partition does not sit on half a pair.
      if (!part) return;
      start_open(ReadPermits{std::move(part), std::move(scan)});
    }
  }
  SemaphorePermit try_scan_permit() { return a_.limiter->try_acquire_scan(); }
  SemaphorePermit try_partition_permit() { return a_.limiter->try_acquire_partition(a_.partition); }

  // Needs a file in kept_. The path is read before the file moves out, and the tracker is entered
  // before the spawn, so wait_idle() cannot miss the new open.
  void start_open(ReadPermits permits) {
    auto slot = std::make_shared<OpenSlot>(kept_->path);
    in_flight_.push_back(slot);
    FileTask task = std::move(*kept_);
    kept_.reset();
    asio::co_spawn(executor_, open_into_slot(a_.request, std::move(task), std::move(permits), slot, TaskTracker::enter(a_.tracker)),
                   asio::detached);
  }

 public:
  asio::any_io_executor executor_;
  // The file being opened or drained ("<table-root>" between files) and whether it is draining,
  // for an exception that escapes the run.
  std::string failing_path() const { return current_path_.empty() ? std::string("<table-root>") : current_path_; }
  report::FileReadPhase failing_phase() const {
    return draining_ ? report::FileReadPhase::ParquetBatchRead : report::FileReadPhase::ParquetReadSetup;
  }

 private:
  std::string current_path_;
  bool draining_ = false;
  NativePartitionArgs& a_;
  std::vector<FileTask>::iterator pending_;
  std::optional<FileTask> kept_;
  std::deque<std::shared_ptr<OpenSlot>> in_flight_;
};

}  // namespace

asio::awaitable<void> run_native_async_partition(NativePartitionArgs args) {
  // An exception out of the run (a reader throwing on a damaged file) fails the partition with an
  // error naming the file; the channel is finished in every case, or the consumer would wait forever.
  std::exception_ptr failure;
  std::string path;
  report::FileReadPhase phase = report::FileReadPhase::ParquetReadSetup;
  {
    PartitionRun run(args);
    try {
      run.executor_ = co_await asio::this_coro::executor;
      co_await run.run();
    } catch (...) {
      // An exception handler cannot co_await, so the failure is saved and sent further down.
      failure = std::current_exception();
      path = run.failing_path();
      phase = run.failing_phase();
    }
  }
  // The run is destroyed by now, so this task holds no opened files while the send waits for room
  // in the channel.
  if (failure) {
    try {
      if (!args.sender->closed()) {
        co_await args.sender->async_send(std::unexpected(escaped_error(scan_of(*args.request), path, phase, failure)),
                                         asio::use_awaitable);
      }
    } catch (...) {
      // Out of memory even for the error: finishing the channel still releases the consumer.
    }
  }
  // Comes after any error was sent; items still queued remain receivable, because receive() looks
  // at the queue before it reports the end.
  args.sender->finish();
}

}  // namespace quorvel::query_engine
