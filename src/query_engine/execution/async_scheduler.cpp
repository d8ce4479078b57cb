#include "query_engine/execution/async_scheduler.hpp"

#include <arrow/record_batch.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace quorvel::query_engine {
namespace {

using OpenResult = std::expected<NativeFileStream, report::CoreError>;

// The result of one file open, waited for in scheduling order.
class OpenSlot {
 public:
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
            if (!result_) {
              waiter_.emplace(std::move(h));
              return;
            }
          }
          h();
        },
        token);
  }
  OpenResult take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::optional<OpenResult> result_;
  std::optional<Completion<>> waiter_;
};

asio::awaitable<void> open_into_slot(std::shared_ptr<const NativeFileReadRequest> request, FileTask task, ReadPermits permits,
                                     std::shared_ptr<OpenSlot> slot, TaskTracker::Guard guard) {
  auto result = co_await native_async_read_file(std::move(request), std::move(task), std::move(permits));
  slot->set(std::move(result));
  (void)guard;
}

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
  explicit PartitionRun(NativePartitionArgs& a) : a_(a), pending_(a.tasks.begin()) {}

  asio::awaitable<void> run() {
    auto& m = *a_.metrics;
    m.scan_partitions_started.add(1);
    while (true) {
      if (stopped()) co_return;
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
      co_await slot->async_wait(asio::use_awaitable);
      auto opened = slot->take();
      if (!opened) {
        account_failed_file(opened.error(), m);
        co_await send(std::unexpected(std::move(opened.error())));
        co_return;
      }
      NativeFileStream current = std::move(*opened);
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
          break;
        }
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
      if (!part) return;
      start_open(ReadPermits{std::move(part), std::move(scan)});
    }
  }
  SemaphorePermit try_scan_permit() { return a_.limiter->try_acquire_scan(); }
  SemaphorePermit try_partition_permit() { return a_.limiter->try_acquire_partition(a_.partition); }

  void start_open(ReadPermits permits) {
    auto slot = std::make_shared<OpenSlot>();
    in_flight_.push_back(slot);
    FileTask task = std::move(*kept_);
    kept_.reset();
    asio::co_spawn(executor_, open_into_slot(a_.request, std::move(task), std::move(permits), slot, TaskTracker::enter(a_.tracker)),
                   asio::detached);
  }

 public:
  asio::any_io_executor executor_;

 private:
  NativePartitionArgs& a_;
  std::vector<FileTask>::iterator pending_;
  std::optional<FileTask> kept_;
  std::deque<std::shared_ptr<OpenSlot>> in_flight_;
};

}  // namespace

asio::awaitable<void> run_native_async_partition(NativePartitionArgs args) {
  {
    PartitionRun run(args);
    run.executor_ = co_await asio::this_coro::executor;
    co_await run.run();
  }
  args.sender->finish();
}

}  // namespace quorvel::query_engine
