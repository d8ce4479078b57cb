/*
 * Checks how cancel and abort reach callbacks. Copies of a token share one state, so a cancel
 * through a copy on another thread fires hooks registered on any of them. An abort also cancels,
 * but a cancel does not abort.
 */
#include "support/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::support {
namespace {

TEST(CancellationToken, CallsEachLiveCallbackOnceAcrossCopiesAndThreads) {
  CancellationToken token;
  const CancellationToken copy = token;
  std::atomic<int> kept{0};
  std::atomic<int> dropped{0};
  // The returned object keeps the callback hooked and has to be held; destroying it unhooks.
  auto hook = copy.on_cancel([&] { ++kept; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }  // unhooked before the cancel
  EXPECT_FALSE(token.cancelled());
  // Joined at once, so the cancel has returned before the checks.
  std::thread([copy] { copy.cancel(); }).join();
  token.cancel();  // a second cancel calls nothing again
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });  // already cancelled: called at once
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, OnlyAnAbortEndsWhatObservesTheAbortToken) {
  CancellationToken token;
  // Observes only the abort of its source: a plain cancel leaves it untouched.
  const CancellationToken second = token.abort_token();
  int aborted = 0;
  auto hook = second.on_cancel([&] { ++aborted; });
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(second.cancelled());
  EXPECT_FALSE(token.aborted());
  EXPECT_EQ(aborted, 0);
  std::thread([token] { token.abort(); }).join();
  EXPECT_TRUE(second.cancelled());
  EXPECT_TRUE(token.aborted());
  EXPECT_TRUE(second.aborted());
  EXPECT_EQ(aborted, 1);
  // an abort alone also cancels
  CancellationToken other;
  other.abort();
  EXPECT_TRUE(other.cancelled());
  EXPECT_TRUE(other.abort_token().cancelled());
}

}  // namespace
}  // namespace quorvel::support
