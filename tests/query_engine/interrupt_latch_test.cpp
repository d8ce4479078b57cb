#include "query_engine/interrupt_latch.hpp"

#include <gtest/gtest.h>

#include <duckdb.hpp>

#include "query_engine/context.hpp"

namespace q = quorvel::query_engine;

namespace {

// Seconds of work on this machine: long enough that a lost interrupt shows, short enough to end.
constexpr const char* kLongQuery = "SELECT sum(r) FROM range(3000000000) t(r)";

}  // namespace

// A cancel that lands before the query begins still stops it; DuckDB alone forgets it when the
// query begins. Once the latch is gone the connection runs as before (a cancelled step's undo).
TEST(InterruptLatch, AnInterruptBeforeTheQueryBeginsStopsItAndEndsWithTheLatch) {
  auto made = q::EngineContext::create({2, std::nullopt, std::nullopt});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto connection = (*made)->connect();
  {
    const q::InterruptLatch latch(*connection);
    latch.interrupt();
    auto result = connection->Query(kLongQuery);
    ASSERT_TRUE(result->HasError()) << "the query ran to its end";
    EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::INTERRUPT) << result->GetError();
    auto again = connection->Query("SELECT 1");
    EXPECT_TRUE(again->HasError()) << "a later query of the latch's life ran";
  }
  auto after = connection->Query("SELECT 41 + 1");
  ASSERT_FALSE(after->HasError()) << after->GetError();
  auto chunk = after->Fetch();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->GetValue(0, 0).GetValue<int>(), 42);
}
