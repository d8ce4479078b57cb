// The executors of scans outside a session start at the first scan that needs them. A thread that
// cannot be started fails that start with the refusal, after the threads that did start have
// stopped, and the next start tries again; none of it may end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <future>
#include <system_error>
#include <thread>

#include <asio/post.hpp>

#include "query_engine/execution/planning_exec.hpp"
#include "support/refused_threads.hpp"

namespace quorvel::query_engine {
namespace {

const std::string kRefused = std::make_error_code(std::errc::resource_unavailable_try_again).message();

TEST(FallbackRuntime, AStartShortOfAThreadIsRefusedUntilEveryThreadStarts) {
  // The first, a middle and the last of its threads refused, alone or with all after it.
  const long threads = 2L * std::max(2u, std::thread::hardware_concurrency());
  for (const long allowed : {0L, threads / 2, threads - 1}) {
    for (const bool only : {true, false}) {
      SCOPED_TRACE(std::format("{} started, only={}", allowed, only));
      quorvel::testing::RefusedThreads refusing(allowed, only);
      const auto runtime = default_scan_runtime();
      ASSERT_FALSE(runtime.has_value());
      EXPECT_EQ(runtime.error(), kRefused);
      EXPECT_EQ(refusing.asked(), allowed + 1);  // it stopped at the one refused
    }
  }
  const auto runtime = default_scan_runtime();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  for (const auto& executor : {runtime->io, runtime->blocking}) {
    std::promise<void> ran;
    asio::post(executor, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Started once, kept: no thread is asked for again.
  quorvel::testing::RefusedThreads refusing;
  EXPECT_TRUE(default_scan_runtime().has_value());
  EXPECT_EQ(refusing.asked(), 0);
}

}  // namespace
}  // namespace quorvel::query_engine
