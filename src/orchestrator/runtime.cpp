#include "orchestrator/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "query_engine/planning/partition_target.hpp"
#include "support/owning_process.hpp"
#include "tds_client/client/net.hpp"

namespace quorvel::orchestrator {
namespace {

// A job that throws has already lost its result (run_blocking hands its awaiter the exception
// first); it must not take the process with it.
void run_job(std::move_only_function<void()>& job) noexcept {
  try {
    job();
  } catch (...) {  // NOLINT(bugprone-empty-catch): see above
  }
}

thread_local AsyncRuntime* t_runtime = nullptr;

// Named by its creator, so that no one sees the thread under its creator's name in between.
void name_runtime_thread(std::thread& thread) {
  pthread_setname_np(thread.native_handle(), std::string(kRuntimeThreadName).c_str());
}

// No blocking-pool bound of our own beyond a safety ceiling.
constexpr std::size_t kMaxBlockingThreads = 512;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, AsyncRuntime& owner)
    : max_threads_(std::max<std::size_t>(1, max_threads)), owner_(&owner) {}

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
  // Every queued job needs a thread of its own: one blocking job may wait for another.
  if (jobs_.size() + 1 > idle_ && threads_.size() < max_threads_) {
    name_runtime_thread(threads_.emplace_back([this] { run(); }));  // throws before anything is queued
  }
  jobs_.push_back(std::move(job));
  ready_.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::run() {
  t_runtime = owner_;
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
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads, *this) {
  // getaddrinfo blocks: a connect's name lookup runs on the blocking pool, where lookups go side by
  // side and a thread that cannot be started is the connect's error.
  tds_client::client::run_lookups_on(io_, blocking_.get_executor());
}

std::size_t AsyncRuntime::default_worker_count() {
  // Not the machine's CPU count: a process pinned to one CPU (a cpuset-limited container) runs one
  // worker, as the runtime's threads can only take turns on that CPU anyway.
  const auto available = query_engine::probe_system_resources().available_parallelism;
  return std::max<std::size_t>(1, available.value_or(std::thread::hardware_concurrency()));
}

std::expected<std::shared_ptr<AsyncRuntime>, std::string> AsyncRuntime::create(std::optional<std::size_t> worker_threads) {
  const std::size_t workers = std::max<std::size_t>(1, worker_threads.value_or(default_worker_count()));
  auto runtime = support::shared_in_this_process(new AsyncRuntime(kMaxBlockingThreads));
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      name_runtime_thread(runtime->workers_.emplace_back([self = runtime.get()] {
        t_runtime = self;
        self->io_.run();
      }));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));  // the destructor joins what started
  }
  return runtime;
}

AsyncRuntime::~AsyncRuntime() {
  // A handed-over engine thread may still be ending a scan that needs these workers.
  join_handed_over();
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
}

bool AsyncRuntime::current_thread_in_runtime() noexcept { return t_runtime != nullptr; }

AsyncRuntime* AsyncRuntime::current() noexcept { return t_runtime; }

void AsyncRuntime::join_later(std::thread thread) {
  std::lock_guard lock(handed_over_mutex_);
  handed_over_.push_back(std::move(thread));
}

void AsyncRuntime::join_handed_over() {
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(handed_over_mutex_);
    joining.swap(handed_over_);
  }
  for (auto& thread : joining) thread.join();
}

std::shared_ptr<CallThreads> CallThreads::of(const asio::any_io_executor& executor) {
  const auto* call = executor.target<CallExecutor>();
  return call != nullptr ? call->call() : nullptr;
}

void CallThreads::hand_over(std::thread thread) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      threads_.push_back(std::move(thread));
      return;
    }
  }
  if (auto* runtime = AsyncRuntime::current()) {
    runtime->join_later(std::move(thread));
  } else {
    thread.join();
  }
}

void CallThreads::end_and_join() {
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    joining.swap(threads_);
  }
  for (auto& thread : joining) thread.join();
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
