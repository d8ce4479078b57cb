#include "orchestrator/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "observability/log.hpp"

#include "query_engine/planning/partition_target.hpp"

namespace quorvel::orchestrator {
namespace {

namespace obs = quorvel::observability;

constinit obs::Callsite job_failed_site{"quorvel::runtime", obs::Level::Warn, "blocking job failed"};

// A job that throws has already lost its result; it must not take the process with it.
void run_job(std::move_only_function<void()>& job) noexcept {
  std::string what;
  try {
    job();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception of an unknown kind";
  }
  if (job_failed_site.enabled()) {
    const obs::Field fields[] = {{"message", "a job on the blocking pool ended with an exception"}, {"error", std::string_view(what)}};
    job_failed_site.emit(fields);
  }
}

thread_local bool t_in_runtime = false;

// Marks the calling thread as a runtime thread.
void enter_runtime_thread() { t_in_runtime = true; }

// Named by its creator, so that no one sees the thread under its creator's name in between.
void name_runtime_thread(std::thread& thread) {
  pthread_setname_np(thread.native_handle(), std::string(kRuntimeThreadName).c_str());
}

// No blocking-pool bound of our own beyond a safety ceiling.
constexpr std::size_t kMaxBlockingThreads = 512;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Every queued job needs a thread of its own: one blocking job may wait for another.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    name_runtime_thread(threads_.emplace_back([this] { run(); }));
  } else {
    ready_.notify_one();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::run() {
  enter_runtime_thread();
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_job(job);
    job = nullptr;
    lock.lock();
  }
}

AsyncRuntime::AsyncRuntime(std::size_t blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {}

std::size_t AsyncRuntime::default_worker_count() {
  // Not the machine's CPU count: a process pinned to one CPU (a cpuset-limited container) runs one
  // worker, as the runtime's threads can only take turns on that CPU anyway.
  const auto available = query_engine::probe_system_resources().available_parallelism;
  return std::max<std::size_t>(1, available.value_or(std::thread::hardware_concurrency()));
}

std::expected<std::shared_ptr<AsyncRuntime>, std::string> AsyncRuntime::create(std::optional<std::size_t> worker_threads) {
  const std::size_t workers = std::max<std::size_t>(1, worker_threads.value_or(default_worker_count()));
  std::shared_ptr<AsyncRuntime> runtime(new AsyncRuntime(kMaxBlockingThreads));
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      name_runtime_thread(runtime->workers_.emplace_back([io = &runtime->io_] {
        enter_runtime_thread();
        io->run();
      }));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));  // the destructor joins what started
  }
  return runtime;
}

AsyncRuntime::~AsyncRuntime() {
  // A thread let go may still run a query whose scans need these workers.
  join_threads_let_go();
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
}

bool AsyncRuntime::current_thread_in_runtime() noexcept { return t_in_runtime; }

namespace {

struct ThreadsLetGo {
  std::mutex mutex;
  std::vector<TrackedThread> threads;
};

// Never destroyed: it must outlive every runtime, and the module's exit hook joins what is left.
ThreadsLetGo& threads_let_go() {
  static auto* threads = new ThreadsLetGo;
  return *threads;
}

}  // namespace

void join_later(TrackedThread thread) {
  auto& let_go = threads_let_go();
  std::lock_guard lock(let_go.mutex);
  let_go.threads.push_back(std::move(thread));
}

void join_threads_let_go(LetGoWait wait, const CallWatch& watch) {
  auto& let_go = threads_let_go();
  std::vector<TrackedThread> joining;
  {
    std::lock_guard lock(let_go.mutex);
    // A thread let go never joins itself (it may end a runtime it held last).
    const auto self = std::this_thread::get_id();
    auto ready = std::ranges::partition(let_go.threads, [&](TrackedThread& t) {
      if (t.thread.get_id() == self) return true;
      if (wait == LetGoWait::All || t.has_ended()) return false;
      if (wait == LetGoWait::Ended) t.left_behind = true;
      return t.left_behind;
    });
    joining.assign(std::make_move_iterator(ready.begin()), std::make_move_iterator(ready.end()));
    let_go.threads.erase(ready.begin(), ready.end());
  }
  auto next = joining.begin();
  for (; next != joining.end(); ++next) {
    if (watch.stop_requested) {
      while (next->ended.wait_for(watch.period) != std::future_status::ready) {
        if (watch.stop_requested()) break;
      }
      if (!next->has_ended()) break;
    }
    next->thread.join();
  }
  if (next == joining.end()) return;
  std::lock_guard lock(let_go.mutex);
  let_go.threads.insert(let_go.threads.end(), std::make_move_iterator(next), std::make_move_iterator(joining.end()));
}

std::expected<QuorvelRuntime, CoreError> QuorvelRuntime::create(RuntimeOptions options) {
  auto runtime = AsyncRuntime::create(options.worker_threads);
  if (!runtime) {
    return std::unexpected(CoreError(CoreError::Config{"failed to create Quorvel runtime: " + runtime.error()}));
  }
  QuorvelRuntime out;
  out.runtime_ = std::move(*runtime);
  return out;
}

std::expected<void, CoreError> QuorvelRuntime::ensure_not_in_runtime() {
  if (AsyncRuntime::current_thread_in_runtime()) {
    return std::unexpected(CoreError(CoreError::Config{std::string(kInRuntimeMessage)}));
  }
  return {};
}

std::expected<void, CoreError> QuorvelRuntime::require_dry_run(RunMode mode) {
  if (mode != RunMode::DryRun) {
    return std::unexpected(CoreError(CoreError::MssqlWorkflowPlanning{
        "dry_run_to_mssql requires RunMode::DryRun; use write_to_mssql for execution"}));
  }
  return {};
}

std::string QuorvelRuntime::describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("session operation failed: ") + e.what();
  } catch (...) {
    return "session operation failed";
  }
}

}  // namespace quorvel::orchestrator
