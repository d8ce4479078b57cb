/*
 * Tests the runtime through which synchronous callers run coroutines and blocking jobs. block_on
 * runs a coroutine on a worker thread and waits for its result; inside it, run_blocking sends a
 * job to the blocking pool and resumes the coroutine with what the job returned. Failures come
 * back as error values, and a blocking call from a runtime thread is refused. Further tests cover
 * cancelling through a CallWatch and the joining of threads that work hands to its call. Several
 * use sleeps or ten-second limits, so their durations are part of what they prove.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "orchestrator/runtime.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
using Result = std::expected<std::string, r::CoreError>;

namespace {

// Linux limits a thread name to 15 characters plus the terminator, and "quorvel-runtime" is
// exactly 15, so a longer name could not be set. The zeroed buffer yields an empty string if the
// lookup fails.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
o::QuorvelRuntime new_runtime() {
  auto runtime = o::QuorvelRuntime::create();
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

TEST(Runtime, BlockOnRunsOnNamedWorkersAndBlockingThreads) {
  auto runtime = new_runtime();
  auto& rt = runtime.runtime();
  // The lambda is called on the spot, and the coroutine reaches its captures through the temporary
  // closure. That closure lives until the end of this full expression, which is long enough
  // because block_on returns after the coroutine has finished. Storing the awaitable and running
  // it later would leave the captures dangling.
  auto result = runtime.block_on<std::string>([&]() -> asio::awaitable<Result> {
    const auto worker = thread_name();
    const auto blocking = co_await rt.run_blocking([] { return thread_name(); });
    co_return worker + "|" + blocking;
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "quorvel-runtime|quorvel-runtime");
  EXPECT_GE(rt.worker_count(), 1u);
  // The calling thread merely waited for the result and must not be marked as a runtime thread
  // afterwards.
  EXPECT_FALSE(o::AsyncRuntime::current_thread_in_runtime());
}

TEST(Runtime, WorkerCountIsChosenOrFollowsTheCpusTheProcessMayUse) {
  auto three = o::QuorvelRuntime::create({3});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->runtime().worker_count(), 3u);

  // Pinned to one CPU (the affinity a cpuset-limited container gives), the default is one worker.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // The process may not be allowed on CPU 0. With CPUs 2 and 3 permitted, the loop stops at 2;
  // pinning to a CPU outside the permitted set would fail.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto pinned = o::QuorvelRuntime::create();
  // The old mask is restored before the result is checked, because a failed ASSERT leaves the test
  // at once and would keep this thread pinned for the tests that follow.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->runtime().worker_count(), 1u);
}

TEST(Runtime, BlockingWorkResumesTheCoroutineOnItsOwnExecutor) {
  auto runtime = new_runtime();
  asio::io_context own;
  // The lambda itself is passed, not its awaitable, so co_spawn keeps the closure alive for as
  // long as the coroutine runs.
  auto resumed = asio::co_spawn(
      own,
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
        const bool job_on_caller = co_await runtime.runtime().run_blocking(
            [&] { return own.get_executor().running_in_this_thread(); });
        co_return std::pair{job_on_caller, own.get_executor().running_in_this_thread()};
      },
      asio::use_future);
  // Runs the coroutine on the test's own thread. run() returns once the context has no work left,
  // so the pending blocking job has to count as work here; otherwise the future below would never
  // become ready.
  own.run();
  // The first value is false because the job ran away from this context, the second true because
  // the coroutine came back to it.
  EXPECT_EQ(resumed.get(), (std::pair{false, true}));
}

TEST(Runtime, ResultsAndErrorsPassThroughUnchanged) {
  auto runtime = new_runtime();
  // An error returned by the coroutine must arrive with its kind and message as they were, not
  // wrapped in another error.
  auto error = runtime.block_on<std::string>([]() -> asio::awaitable<Result> {
    co_return std::unexpected(r::CoreError(r::CoreError::SqlTable{r::SqlTablePhase::PlanSql, "boom"}));
  }());
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind(), "sql_table");
  EXPECT_EQ(error.error().get_if<r::CoreError::SqlTable>()->message, "boom");

  // A blocking job that throws surfaces as an error value, never as an exception across the API.
  auto thrown = runtime.block_on<std::string>([&]() -> asio::awaitable<Result> {
    co_return co_await runtime.runtime().run_blocking([]() -> std::string { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), "config");
  EXPECT_NE(thrown.error().display().find("disk on fire"), std::string::npos);
}

TEST(Runtime, GuardRefusesBlockingFromAnyRuntimeThread) {
  auto first = new_runtime();
  auto second = new_runtime();
  auto& rt = first.runtime();
  // From a worker of the same runtime, from its blocking pool, and from a worker of another session's.
  auto outcome = first.block_on<std::string>([&]() -> asio::awaitable<Result> {
    // Tries to block on the target from the current thread and turns the outcome into text, so
    // that three attempts can be compared in one string.
    auto nested = [&](const o::QuorvelRuntime& target) {
      auto r = target.block_on<std::string>([]() -> asio::awaitable<Result> { co_return std::string("ran"); }());
      return r.has_value() ? std::string("ran") : std::string(r.error().kind()) + ":" + r.error().display();
    };
    std::string out = nested(first) + "\n" + nested(second) + "\n";
    // The third attempt comes from a pool thread of `first` but targets `second`, so the guard has
    // to recognise threads of any runtime, not just those of the target.
    out += co_await rt.run_blocking([&] { return nested(second); });
    co_return out;
  }());
  ASSERT_TRUE(outcome.has_value());
  const std::string refusal = "config:configuration error: " + std::string(o::kInRuntimeMessage);
  EXPECT_EQ(*outcome, refusal + "\n" + refusal + "\n" + refusal);
  EXPECT_NE(o::kInRuntimeMessage.find("cannot be called from inside an active asynchronous runtime"),
            std::string::npos);
  // A foreign thread is fine.
  std::string foreign;
  // This thread belongs to no runtime, so its call goes through. The join comes before `foreign`
  // is read.
  std::thread([&] {
    auto r = second.block_on<std::string>([]() -> asio::awaitable<Result> { co_return std::string("ok"); }());
    foreign = r.value_or("refused");
  }).join();
  EXPECT_EQ(foreign, "ok");
}

TEST(Runtime, BlockingJobsNeverWaitForEachOtherForAThread) {
  auto runtime = new_runtime();
  auto& pool = runtime.runtime().blocking_pool();
  // Every job waits until all of them run at once: with one thread short this would hang.
  constexpr int kJobs = 6;
  // With five threads, five jobs would wait at the latch and the sixth would never start. The pool
  // therefore has to grow to at least one thread per waiting job.
  std::latch all_running(kJobs);
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      all_running.arrive_and_wait();
      // The atomic increment gives each job a different number, so exactly one sees 6 and the
      // promise is set once; setting it twice would throw.
      if (++finished == kJobs) all_done.set_value();
    });
  }
  // The time limit reports a pool that is stuck as a failed assertion instead of waiting on the
  // future forever.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(Runtime, AJobThatThrowsLeavesThePoolRunning) {
  auto runtime = new_runtime();
  auto& pool = runtime.runtime().blocking_pool();
  std::promise<void> ran;
  // Posted directly, a job has nobody waiting for its exception, so the pool has to absorb it. The
  // next job throws an int, which a handler for std::exception alone would let through.
  pool.post([] { throw std::runtime_error("lost"); });
  pool.post([] { throw 7; });
  pool.post([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Through run_blocking the job's exception reaches its awaiter, and the pool runs the next job.
  for (int i = 0; i < 2; ++i) {
    // The second round shows that the pool still takes jobs after the first exception was
    // delivered.
    auto thrown = runtime.block_on<std::string>([&]() -> asio::awaitable<Result> {
      try {
        co_await runtime.runtime().run_blocking([]() -> int { throw std::runtime_error("job failed"); });
      } catch (const std::runtime_error& e) {
        co_return std::string(e.what());
      }
      co_return std::string("no exception");
    }());
    EXPECT_EQ(thrown.value_or("error"), "job failed");
  }
}

TEST(Runtime, TwoCallersShareOneRuntime) {
  auto runtime = new_runtime();
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  auto op = [&]() -> asio::awaitable<Result> {
    const int now = ++inside;
    int seen = peak.load();
    // Raises peak to `now` without losing a higher value from the other caller. A failed exchange
    // reloads `seen`, so the loop ends once this value is stored or a value at least as high is
    // already there.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
    // Waiting on a timer frees the worker, so both coroutines can be inside at once even with a
    // single worker. The 50 ms give the second caller time to arrive.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    --inside;
    co_return std::string("done");
  };
  std::thread a([&] { EXPECT_TRUE(runtime.block_on<std::string>(op()).has_value()); });
  std::thread b([&] { EXPECT_TRUE(runtime.block_on<std::string>(op()).has_value()); });
  a.join();
  b.join();
  // A peak of 1 would mean that the runtime ran the two calls one after the other.
  EXPECT_EQ(peak.load(), 2);
}

TEST(Runtime, DroppingStopsEveryThread) {
  // Linux lists one entry per thread of the process in this directory.
  auto count_threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const auto before = count_threads();
  {
    auto runtime = new_runtime();
    auto r = runtime.block_on<std::string>([&]() -> asio::awaitable<Result> {
      co_return co_await runtime.runtime().run_blocking([] { return std::string("x"); });
    }());
    ASSERT_TRUE(r.has_value());
    EXPECT_GT(count_threads(), before);
  }
  // Read straight after the scope ends, so the runtime's destructor must have joined its threads,
  // not just told them to stop.
  EXPECT_EQ(count_threads(), before);
}

TEST(Runtime, AWatchedWaitCancelsOnceWhenAskedAndStillWaitsForTheWorkToEnd) {
  auto runtime = new_runtime();
  // The work runs until cancelled, then takes a while to wind down (as a write's cleanup does).
  std::atomic<bool> cancelled{false};
  std::atomic<bool> wound_down{false};
  std::atomic<int> asked{0};
  std::atomic<int> cancels{0};
  // Asked about every 5 ms, the check says no twice and yes the third time, so the cancel comes
  // after roughly 15 ms.
  o::CallWatch watch{std::chrono::milliseconds(5), [&] { return ++asked == 3; }};
  auto result = runtime.block_on<std::string>(
      [&]() -> asio::awaitable<Result> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!cancelled) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // The 200 ms of winding down span some forty watch intervals, enough for a repeated
        // question or a second cancel to show up in the counters.
        timer.expires_after(std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::use_awaitable);
        wound_down = true;
        co_return std::string("stopped");
      }(),
      watch, [&] {
        ++cancels;
        cancelled = true;
      });
  // The caller gets the value the work itself returned, not an error standing for the
  // cancellation.
  EXPECT_EQ(result.value_or("error"), "stopped");
  EXPECT_TRUE(wound_down.load());
  EXPECT_EQ(asked.load(), 3);  // never asked again once it said stop
  EXPECT_EQ(cancels.load(), 1);

  // A synchronous job runs on the blocking pool, its result unchanged.
  auto job = runtime.block_on_blocking<std::string>([] { return Result(thread_name()); });
  EXPECT_EQ(job.value_or("error"), "quorvel-runtime");
}

// Work that does not look at its cancel (DuckDB's planner) holds a stopped call until it ends: the
// call returns its result and nothing of it runs on.
TEST(Runtime, AStoppedCallWaitsForWorkThatDoesNotLookAtItsCancel) {
  auto runtime = new_runtime();
  std::atomic<int> cancels{0};
  std::atomic<bool> finished{false};
  // Says stop at the first question, about 5 ms in, while the job sleeps for 300 ms and has no way
  // to notice.
  const o::CallWatch stop_now{std::chrono::milliseconds(5), [] { return true; }};
  const auto started = std::chrono::steady_clock::now();
  auto result = runtime.block_on_blocking<std::string>(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
        return Result("late");
      },
      stop_now, [&] { ++cancels; });
  EXPECT_EQ(result.value_or("error"), "late");
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(cancels.load(), 1);
  // The elapsed time confirms that the call did not return early with the job still running behind
  // it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// A thread dropped on a worker (an engine stream's) is handed to its call and joined before the
// call returns; the runtime's end joins one handed over outside any call.
TEST(Runtime, AThreadHandedOverOnAWorkerEndsWithTheCall) {
  auto runtime = new_runtime();
  auto& rt = runtime.runtime();
  // The test thread belongs to no runtime, and the runtime's plain executor belongs to no call, so
  // both lookups give null.
  EXPECT_EQ(o::AsyncRuntime::current(), nullptr);
  EXPECT_EQ(o::CallThreads::of(rt.executor()), nullptr);
  std::atomic<bool> ended{false};
  auto result = runtime.block_on<std::string>([&]() -> asio::awaitable<Result> {
    // ASSERT macros cannot be used in a coroutine because they contain a plain return, so each
    // failed step returns its own text and the check after the call shows which one it was.
    if (o::AsyncRuntime::current() != &rt) co_return std::string("worker not in its runtime");
    const bool pool_thread = co_await rt.run_blocking([&] { return o::AsyncRuntime::current() == &rt; });
    if (!pool_thread) co_return std::string("pool thread not in its runtime");
    auto call = o::CallThreads::of(co_await asio::this_coro::executor);
    if (!call) co_return std::string("no call");
    // The thread outlasts the coroutine by about 200 ms, so `ended` can be true after block_on
    // only if the call joined it.
    call->hand_over(std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ended = true;
    }));
    co_return std::string("handed over");
  }());
  EXPECT_EQ(result.value_or("error"), "handed over");
  EXPECT_TRUE(ended.load());

  std::atomic<bool> later{false};
  {
    auto other = new_runtime();
    // No call is involved here, so the join falls to the destructor of `other` at the end of this
    // scope.
    other.runtime().join_later(std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      later = true;
    }));
  }
  EXPECT_TRUE(later.load());
}

// Two calls on one runtime at once (two Python threads writing through one Session): a call joins
// only the threads its own work handed over, so the one that finishes first returns while the
// other's thread still runs.
TEST(Runtime, ACallWaitsOnlyForTheThreadsItsOwnWorkHandedOver) {
  auto runtime = new_runtime();
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex`. b_handed_over tells the test that B's thread exists;
  // release_b lets that thread end.
  bool b_handed_over = false;
  bool release_b = false;
  std::atomic<bool> b_thread_ended{false};
  // B needs a thread of its own because its block_on cannot return before release_b is set, and
  // the test sets that further down.
  std::thread b([&] {
    auto result = runtime.block_on<std::string>([&]() -> asio::awaitable<Result> {
      auto call = o::CallThreads::of(co_await asio::this_coro::executor);
      call->hand_over(std::thread([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release_b; });
        b_thread_ended = true;
      }));
      {
        std::lock_guard lock(mutex);
        b_handed_over = true;
      }
      changed.notify_all();
      co_return std::string("b");
    }());
    EXPECT_EQ(result.value_or("error"), "b");
    EXPECT_TRUE(b_thread_ended.load());  // its own thread, joined before it returned
  });
  {
    std::unique_lock lock(mutex);
    // A must not start before B's thread is handed over, or the test would not show two calls
    // overlapping.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return b_handed_over; }));
  }
  std::atomic<bool> a_thread_ended{false};
  // If this call also joined B's thread the test would hang, because release_b is set only after A
  // has returned.
  auto a = runtime.block_on<std::string>([&]() -> asio::awaitable<Result> {
    auto call = o::CallThreads::of(co_await asio::this_coro::executor);
    call->hand_over(std::thread([&] { a_thread_ended = true; }));
    co_return std::string("a");
  }());
  EXPECT_EQ(a.value_or("error"), "a");
  EXPECT_TRUE(a_thread_ended.load());
  // This does not depend on timing: B's thread cannot pass its wait while release_b is still
  // false.
  EXPECT_FALSE(b_thread_ended.load());  // A did not wait for B's
  {
    std::lock_guard lock(mutex);
    release_b = true;
  }
  changed.notify_all();
  // Joined before the locals that B's lambda refers to go out of scope.
  b.join();
}

// The check needs no runtime object and returns its refusal as a value, with the same text that
// dry_run_to_mssql reports for an Execute request.
TEST(Runtime, DryRunEntriesRefuseExecuteRequests) {
  auto refused = o::QuorvelRuntime::require_dry_run(r::RunMode::Execute);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), "mssql_workflow_planning");
  EXPECT_EQ(refused.error().get_if<r::CoreError::MssqlWorkflowPlanning>()->message,
            "dry_run_to_mssql requires RunMode::DryRun; use write_to_mssql for execution");
  EXPECT_TRUE(o::QuorvelRuntime::require_dry_run(r::RunMode::DryRun).has_value());
}

}  // namespace
