#pragma once
// The session runtime: an Asio io_context run by worker threads and a blocking pool, all named
// "quorvel-runtime". A foreign thread (the Python caller) blocks on an operation with block_on;
// a thread of any session's runtime is refused instead, since blocking it could deadlock the pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "query_engine/execution/offload.hpp"
#include "report/core_error.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::orchestrator {

using report::CoreError;
using report::RunMode;

inline constexpr std::string_view kRuntimeThreadName = "quorvel-runtime";

class AsyncRuntime;

// Threads for blocking work, started on demand (up to a bound) and kept until the pool ends.
class BlockingPool {
 public:
  class executor_type;

  // `owner`: the runtime its threads belong to (AsyncRuntime::current()).
  BlockingPool(std::size_t max_threads, AsyncRuntime& owner);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, starting a thread for it when none is idle. When that thread cannot be started
  // (std::system_error), nothing is queued and the error is thrown: a queued job with no thread to
  // run it might wait for ever.
  void post(std::move_only_function<void()> job);
  std::size_t thread_count() const;
  // An Asio executor over the pool (never blocking: work is queued), for code written against
  // asio::any_io_executor such as the library reader's partition tasks.
  executor_type get_executor() noexcept;

 private:
  void run();

  asio::execution_context context_;  // what the executor names as its context

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  AsyncRuntime* owner_;
  bool stopping_ = false;
};

class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return pool_->context_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    pool_->post(std::move_only_function<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const executor_type&, const executor_type&) noexcept = default;

 private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

class AsyncRuntime {
 public:
  // worker_threads: none = the CPUs this process may run on (at least 1).
  static std::expected<std::shared_ptr<AsyncRuntime>, std::string> create(
      std::optional<std::size_t> worker_threads = std::nullopt);
  // The CPUs this process may run on: its affinity set, capped by a cgroup CPU quota.
  static std::size_t default_worker_count();
  // Stops the io_context and joins every thread; never run in a forked child, which has none of them.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }
  BlockingPool& blocking_pool() { return blocking_; }

  // Whether the calling thread belongs to any session's runtime (workers or blocking pool).
  static bool current_thread_in_runtime() noexcept;
  // The runtime the calling thread belongs to; null on any other thread.
  static AsyncRuntime* current() noexcept;

  // A thread its owner must not join where it is dropped (a worker never blocks), handed over
  // outside any blocking call (CallThreads takes those of a call): the runtime's end joins it. The
  // thread must be on its way out (its work interrupted).
  void join_later(std::thread thread);

  // Runs `job` on the blocking pool; the awaiting coroutine resumes on its own executor. An
  // exception thrown by the job, or the pool's failure to start a thread for it, is rethrown in the
  // coroutine. Everything that may block (engine queries, file and network I/O, joins, waits) goes
  // through here, never onto a worker.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F job) {
    return query_engine::run_blocking_on(blocking_.get_executor(), std::move(job));
  }

 private:
  explicit AsyncRuntime(std::size_t blocking_threads);
  void join_handed_over();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::mutex handed_over_mutex_;
  std::vector<std::thread> handed_over_;
};

// The threads one blocking call's work handed over (an engine stream dropped on a worker, which
// must not wait there for its thread): the call joins them, and only them, before it returns. One
// handed over once the call has returned goes to the runtime, whose end joins it.
class CallThreads {
 public:
  // The call whose operation runs on `executor` (a coroutine's: co_await asio::this_coro::executor);
  // null outside a blocking call's operation.
  static std::shared_ptr<CallThreads> of(const asio::any_io_executor& executor);

  // `thread` must be on its way out (its work interrupted). Called on a thread of the runtime.
  void hand_over(std::thread thread);
  // Joins what was handed over and sends what comes later to the runtime; off the workers only.
  void end_and_join();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  bool ended_ = false;
};

// The executor a blocking call's operation runs on: a strand of the runtime, which knows its call.
class CallExecutor {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  CallExecutor(Strand strand, std::shared_ptr<CallThreads> call, bool never_blocking = true) noexcept
      : strand_(std::move(strand)), call_(std::move(call)), never_(never_blocking) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(strand_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  CallExecutor require(asio::execution::blocking_t::never_t) const noexcept { return {strand_, call_, true}; }
  CallExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return {strand_, call_, false}; }

  template <class F>
  void execute(F&& f) const {
    if (never_) {
      asio::require(strand_, asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      strand_.execute(std::forward<F>(f));
    }
  }

  const std::shared_ptr<CallThreads>& call() const noexcept { return call_; }
  friend bool operator==(const CallExecutor& a, const CallExecutor& b) noexcept {
    return a.strand_ == b.strand_ && a.call_ == b.call_ && a.never_ == b.never_;
  }

 private:
  Strand strand_;
  std::shared_ptr<CallThreads> call_;
  bool never_;
};

// The guard's refusal.
inline constexpr std::string_view kInRuntimeMessage =
    "QuorvelRuntime blocking methods cannot be called from inside an active asynchronous runtime; "
    "use the asynchronous QuorvelSession operations directly";

// How the thread of a blocking entry waits: it wakes every `period` to ask `stop_requested` (the
// Python layer runs the interpreter's signal handlers there). Once that says yes, the call's work is
// cancelled and the entry waits until it has ended: cancelled work ends at the engine's next check
// of its interrupt (DuckDB binds and plans without looking at it) or after a write's cleanup,
// bounded by the connection's timeouts. Nothing of the call outlives it.
struct CallWatch {
  std::chrono::milliseconds period{100};
  std::function<bool()> stop_requested;  // empty: the call is never stopped
  // Asked every period after a stop while the stopped work winds down: a yes (a second Ctrl-C)
  // aborts the work, which then ends at once instead of finishing its cleanup.
  std::function<bool()> abort_requested = {};
};

// Settings no user sees: tests choose the worker count with them.
struct RuntimeOptions {
  std::optional<std::size_t> worker_threads;  // none: AsyncRuntime::default_worker_count()
};

class QuorvelRuntime {
 public:
  // "failed to create Quorvel runtime: <cause>" on failure.
  static std::expected<QuorvelRuntime, CoreError> create(RuntimeOptions options = {});

  static std::expected<void, CoreError> ensure_not_in_runtime();

  // The guard, then drives `operation` on its own strand of the runtime while the caller waits (a
  // writer connection must not be driven from two threads at once); its result unchanged. When
  // `watch` asks to stop, `cancel` is called once and the wait goes on until the operation ends and
  // every thread it handed over (CallThreads) has ended; another call's threads are not waited for.
  template <class T>
  std::expected<T, CoreError> block_on(asio::awaitable<std::expected<T, CoreError>> operation,
                                       const CallWatch& watch = {}, const std::function<void()>& cancel = {},
                                       const std::function<void()>& abort = {}) const {
    if (auto allowed = ensure_not_in_runtime(); !allowed) return std::unexpected(std::move(allowed.error()));
    std::promise<std::expected<T, CoreError>> done;
    auto result = done.get_future();
    auto call = std::make_shared<CallThreads>();
    asio::co_spawn(CallExecutor(asio::make_strand(runtime_->io_context()), call), std::move(operation),
                   [&done](std::exception_ptr error, std::expected<T, CoreError> value) {
                     if (error) {
                       done.set_value(std::unexpected(CoreError(CoreError::Config{describe(error)})));
                     } else {
                       done.set_value(std::move(value));
                     }
                   });
    wait_watched(result, watch, cancel, abort);
    auto out = result.get();
    // A thread the operation could not join on a worker (a dropped engine stream) ends with the call.
    call->end_and_join();
    return out;
  }

  // Runs the synchronous `job` (its result a std::expected<T, CoreError>) on the blocking pool as
  // block_on runs an operation: the caller waits, watched, and `cancel` stops the job.
  template <class T, class Job>
  std::expected<T, CoreError> block_on_blocking(Job job, const CallWatch& watch = {},
                                                const std::function<void()>& cancel = {}) const {
    return block_on<T>(on_blocking_pool<T>(runtime_, std::move(job)), watch, cancel);
  }

  // The dry-run entries' run-mode check.
  static std::expected<void, CoreError> require_dry_run(RunMode mode);

  AsyncRuntime& runtime() const { return *runtime_; }
  const std::shared_ptr<AsyncRuntime>& shared_runtime() const { return runtime_; }

 private:
  template <class T, class Job>
  static asio::awaitable<std::expected<T, CoreError>> on_blocking_pool(std::shared_ptr<AsyncRuntime> runtime, Job job) {
    co_return co_await runtime->run_blocking(std::move(job));
  }
  static std::string describe(std::exception_ptr error);
  // Waits for `result` under `watch`; true when the watch stopped the call (`cancel` then ran, and
  // `abort` too when the watch asked again), after which `result` is still to be waited for.
  template <class R>
  static bool wait_watched(std::future<R>& result, const CallWatch& watch, const std::function<void()>& cancel,
                           const std::function<void()>& abort = {}) {
    if (!watch.stop_requested) return false;
    bool stopped = false;
    while (result.wait_for(watch.period) != std::future_status::ready) {
      if (!stopped) {
        if (!watch.stop_requested()) continue;
        stopped = true;
        if (cancel) cancel();
        if (!abort || !watch.abort_requested) return true;
      } else if (watch.abort_requested()) {
        abort();
        return true;
      }
    }
    return stopped;
  }
  std::shared_ptr<AsyncRuntime> runtime_;
};

}  // namespace quorvel::orchestrator
