#pragma once
// The session runtime: an Asio io_context run by worker threads and a blocking pool, all named
// "quorvel-runtime". A foreign thread (the Python caller) blocks on an operation with block_on;
// a thread of any session's runtime is refused instead, since blocking it could deadlock the pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include "support/cancellation.hpp"

namespace quorvel::orchestrator {

using report::CoreError;
using report::RunMode;

inline constexpr std::string_view kRuntimeThreadName = "quorvel-runtime";

// Threads for blocking work, started on demand (up to a bound) and kept until the pool ends.
class BlockingPool {
 public:
  class executor_type;

  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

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
  ~AsyncRuntime();  // stops the io_context and joins every thread
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }
  BlockingPool& blocking_pool() { return blocking_; }

  // Whether the calling thread belongs to any session's runtime (workers or blocking pool).
  static bool current_thread_in_runtime() noexcept;

  // Runs `job` on the blocking pool; the awaiting coroutine resumes on its own executor. An
  // exception thrown by the job is rethrown in the coroutine. Everything that may block (engine
  // queries, file and network I/O, joins, waits) goes through here, never onto a worker.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F job) {
    return query_engine::run_blocking_on(blocking_.get_executor(), std::move(job));
  }

 private:
  explicit AsyncRuntime(std::size_t blocking_threads);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

// A thread whose end can be checked without waiting for it (`ended` is ready once it has exited).
struct TrackedThread {
  std::thread thread;
  std::shared_future<void> ended;

  template <class F>
  static TrackedThread start(F body) {
    std::promise<void> exit;
    TrackedThread out;
    out.ended = exit.get_future().share();
    out.thread = std::thread([body = std::move(body), exit = std::move(exit)]() mutable {
      exit.set_value_at_thread_exit();
      body();
    });
    return out;
  }
  bool has_ended() const { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool left_behind = false;  // by a stopped call, which did not wait for it
};


// The guard's refusal.
inline constexpr std::string_view kInRuntimeMessage =
    "QuorvelRuntime blocking methods cannot be called from inside an active asynchronous runtime; "
    "use the asynchronous QuorvelSession operations directly";

// How the thread of a blocking entry waits: it wakes every `period` to ask `stop_requested` (the
// Python layer runs the interpreter's signal handlers there). Once that says yes, the call's work is
// cancelled and the entry waits until it has ended; cancelled work ends soon (a write still runs the
// cleanup of its load mode, bounded by the connection's timeouts), so nothing of the call outlives it
// but an engine planning it could not interrupt (see join_later).
struct CallWatch {
  std::chrono::milliseconds period{100};
  std::function<bool()> stop_requested;  // empty: the call is never stopped
  // Asked every period after a stop while the stopped work winds down: a yes (a second Ctrl-C)
  // aborts the work, which then ends at once instead of finishing its cleanup.
  std::function<bool()> abort_requested = {};
};

// A thread let go where nothing may wait for it (a runtime worker drops a stream whose engine
// thread is still winding down; a stopped call leaves the engine finishing what it cannot
// interrupt) is joined later by a thread that may block: every blocking entry joins them before it
// returns, so no call leaves work of its own running behind it. A stopped call joins only those
// that have ended and leaves the rest behind: later calls do not wait for those, a runtime's end
// and the process's exit do. A thread let go owns everything it touches and stops at the engine's
// next check of its interrupt.
void join_later(TrackedThread thread);
enum class LetGoWait : std::uint8_t {
  All,     // every thread (a runtime's end, the process's exit)
  Own,     // all but those a stopped call left behind that are still running (a call's end)
  Ended,   // those that have ended; the rest are left behind (a stopped call's end)
};
// Joins threads handed to join_later so far. With a `watch`, a stop it asks for ends the wait and
// leaves the rest for later.
void join_threads_let_go(LetGoWait wait = LetGoWait::All, const CallWatch& watch = {});

// How long a stopped call still waits for work it cannot interrupt before letting it go.
inline constexpr std::chrono::milliseconds kLetGoGrace{300};

// Runs `job` on a thread of its own and waits for its result. Once `cancellation` is cancelled, the
// wait lasts kLetGoGrace more; a job still running then is let go (join_later) and the wait returns
// nothing, and the result the job returns later goes to `discard`, on the job's thread, to undo what
// the job did. `job` and `discard` own everything they touch and must not throw. With a `watch`, the
// waiting thread asks it every period and cancels `cancellation` on a yes.
template <class Job, class Discard>
std::optional<std::invoke_result_t<Job&>> run_or_let_go(Job job, Discard discard,
                                                         const support::CancellationToken& cancellation,
                                                         const CallWatch& watch = {}) {
  using R = std::invoke_result_t<Job&>;
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<R> result;
    bool cancelled = false;
    bool let_go = false;
  };
  auto state = std::make_shared<State>();
  auto hook = cancellation.on_cancel([state] {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
    state->changed.notify_all();
  });
  auto thread = TrackedThread::start([state, job = std::move(job), discard = std::move(discard)]() mutable {
    auto result = job();
    std::unique_lock lock(state->mutex);
    if (state->let_go) {
      lock.unlock();
      discard(std::move(result));
      return;
    }
    state->result.emplace(std::move(result));
    state->changed.notify_all();
  });
  std::unique_lock lock(state->mutex);
  const auto settled = [&] { return state->result || state->cancelled; };
  if (!watch.stop_requested) state->changed.wait(lock, settled);
  while (!state->changed.wait_for(lock, watch.period, settled)) {
    lock.unlock();  // the watch runs the interpreter's signal handlers, the cancel the hook above
    if (watch.stop_requested()) cancellation.cancel();
    lock.lock();
  }
  if (!state->result) state->changed.wait_for(lock, kLetGoGrace, [&] { return state->result.has_value(); });
  const bool let_go = !state->result;
  state->let_go = let_go;
  lock.unlock();
  hook.reset();
  if (let_go) {
    join_later(std::move(thread));
    return std::nullopt;
  }
  thread.thread.join();
  return std::move(state->result);
}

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
  // `watch` asks to stop, `cancel` is called once and the wait goes on until the operation ends.
  template <class T>
  std::expected<T, CoreError> block_on(asio::awaitable<std::expected<T, CoreError>> operation,
                                       const CallWatch& watch = {}, const std::function<void()>& cancel = {},
                                       const std::function<void()>& abort = {}) const {
    if (auto allowed = ensure_not_in_runtime(); !allowed) return std::unexpected(std::move(allowed.error()));
    std::promise<std::expected<T, CoreError>> done;
    auto result = done.get_future();
    asio::co_spawn(asio::make_strand(runtime_->io_context()), std::move(operation),
                   [&done](std::exception_ptr error, std::expected<T, CoreError> value) {
                     if (error) {
                       done.set_value(std::unexpected(CoreError(CoreError::Config{describe(error)})));
                     } else {
                       done.set_value(std::move(value));
                     }
                   });
    const bool stopped = wait_watched(result, watch, cancel, abort);
    auto out = result.get();
    join_threads_let_go(stopped ? LetGoWait::Ended : LetGoWait::Own, watch);
    return out;
  }

  // Runs the synchronous `job` on a thread of its own while the caller waits, watched; a stop cancels
  // `cancellation`. A job still running kLetGoGrace after that is let go (run_or_let_go) and the call
  // returns `abandoned()`; so `job` must own everything it touches.
  template <class T, class Job>
  std::expected<T, CoreError> block_on_thread(Job job, const CallWatch& watch,
                                              const support::CancellationToken& cancellation,
                                              const std::function<CoreError()>& abandoned) const {
    if (auto allowed = ensure_not_in_runtime(); !allowed) return std::unexpected(std::move(allowed.error()));
    auto result = run_or_let_go(
        [job = std::move(job)]() mutable -> std::expected<T, CoreError> {
          try {
            return job();
          } catch (...) {
            return std::unexpected(CoreError(CoreError::Config{describe(std::current_exception())}));
          }
        },
        [](const std::expected<T, CoreError>&) {}, cancellation, watch);
    join_threads_let_go(cancellation.cancelled() ? LetGoWait::Ended : LetGoWait::Own, watch);
    if (!result) return std::unexpected(abandoned());
    return std::move(*result);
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
  // `abort` too when the watch asked again).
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
