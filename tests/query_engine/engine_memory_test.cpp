// The engine stays within its memory limit by spilling to a directory of its own, which external
// access being off does not close, and which is gone once the engine ends; what it freed goes back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <duckdb.hpp>
#include <duckdb/main/query_result_stream.hpp>

#include "observability/capture.hpp"
#include "query_engine/context.hpp"
#include "query_engine/engine_memory.hpp"
#include "support/peak_memory.hpp"

namespace q = quorvel::query_engine;

namespace {

constexpr std::uint64_t kLimit = std::uint64_t{128} << 20;
constexpr std::int64_t kRows = 4'000'000;  // about 270 MB of text: twice the limit

std::int64_t single_int(duckdb::Connection& connection, const std::string& sql) {
  auto result = connection.Query(sql);
  EXPECT_FALSE(result->HasError()) << result->GetError();
  if (result->HasError()) return -1;
  auto chunk = result->Fetch();
  if (!chunk || chunk->size() == 0) return -1;
  return chunk->GetValue(0, 0).GetValue<std::int64_t>();
}

std::size_t files_in(const std::filesystem::path& directory) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

TEST(EngineMemory, CachedAndSortedTableLargerThanTheLimitSpillsAndItsDirectoryGoesWithTheEngine) {
  std::filesystem::path directory;
  {
    auto made = q::EngineContext::create({4, std::nullopt, kLimit});
    ASSERT_TRUE(made.has_value()) << made.error();
    auto context = *made;
    directory = context->temp_directory();
    ASSERT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_EQ((std::filesystem::status(directory).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
    auto connection = context->connect();
    EXPECT_EQ(single_int(*connection, "SELECT CAST(current_setting('memory_limit') = '128.0 MiB' AS BIGINT)"), 1);

    // A cached derived table, as write_all makes one.
    auto cached = connection->Query(
        "CREATE TABLE cache AS SELECT range AS k, repeat('x', 60) || CAST(range AS VARCHAR) AS v FROM range(" +
        std::to_string(kRows) + ")");
    ASSERT_FALSE(cached->HasError()) << cached->GetError();
    EXPECT_GT(single_int(*connection, "SELECT sum(temporary_storage_bytes) FROM duckdb_memory()"), 0);
    EXPECT_GT(files_in(directory), 0u);

    // Sorted on the text, in full: the first row is the largest text, counted independently here.
    std::string largest;
    for (std::int64_t i = 0; i < kRows; ++i) largest = std::max(largest, std::to_string(i));
    // Streamed, as outputs read the engine: a result held whole would count against the limit.
    auto submitted = connection->Submit("SELECT k, v FROM cache ORDER BY v DESC");
    ASSERT_FALSE(submitted->HasError()) << submitted->GetError();
    duckdb::QueryResultStream<> sorted(std::move(submitted));
    std::int64_t rows = 0;
    std::string previous;
    while (auto chunk = sorted.Fetch()) {
      for (duckdb::idx_t row = 0; row < chunk->size(); ++row, ++rows) {
        auto text = chunk->GetValue(1, row).ToString();
        if (rows == 0) {
          EXPECT_EQ(text, std::string(60, 'x') + largest);
        } else if (text > previous) {
          ADD_FAILURE() << "row " << rows << " out of order";
        }
        previous = std::move(text);
      }
    }
    ASSERT_FALSE(sorted.HasError()) << sorted.GetErrorObject().Message();
    EXPECT_EQ(rows, kRows);
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

// A process with nowhere to write (TMPDIR naming no directory, a read-only container) still gets an
// engine: it says at DEBUG that it runs without spilling, answers what fits in its limit, and only
// what would have spilled fails, with the engine's own error.
TEST(EngineMemory, WithoutATemporaryDirectoryOnlyWhatWouldSpillFails) {
  auto& events = quorvel::observability::testing::capture();
  events.take();
  const char* saved = std::getenv("TMPDIR");
  const std::string kept = saved != nullptr ? saved : "";
  const auto missing = std::filesystem::temp_directory_path() / "quorvel-test-no-such-directory";
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto made = q::EngineContext::create({4, std::nullopt, kLimit});
  if (saved != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made.has_value()) << made.error();
  auto context = *made;
  EXPECT_TRUE(context->temp_directory().empty());
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::vector<quorvel::observability::testing::CapturedEvent> disabled;
  for (auto& event : events.take()) {
    if (event.name == "engine.spill_disabled") disabled.push_back(std::move(event));
  }
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].level, quorvel::observability::Level::Debug);
  EXPECT_NE(disabled[0].text("reason").find("temporary directory"), std::string::npos) << disabled[0].text("reason");

  auto connection = context->connect();
  EXPECT_EQ(single_int(*connection, "SELECT count(*) FROM range(100000)"), 100000);
  auto cached = connection->Query("CREATE TABLE cache AS SELECT range AS k, repeat('x', 60) || CAST(range AS VARCHAR) AS v "
                                  "FROM range(" + std::to_string(kRows) + ")");
  ASSERT_TRUE(cached->HasError());
  EXPECT_EQ(cached->GetErrorType(), duckdb::ExceptionType::OUT_OF_MEMORY) << cached->GetError();
  // The engine goes on answering after the refusal.
  EXPECT_EQ(single_int(*connection, "SELECT count(*) FROM range(1000)"), 1000);
}

// The one directory left open is the spill directory: nothing outside it, no way out of it, and no
// setting can change afterwards.
TEST(EngineMemory, SpillDirectoryIsTheOnlyPathAndSettingsStayLocked) {
  auto made = q::EngineContext::create({4, std::nullopt, kLimit});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto context = *made;
  auto connection = context->connect();
  const auto dir = context->temp_directory().string();
  for (const std::string& sql : std::vector<std::string>{"SELECT * FROM read_csv('/etc/passwd')",
                                "SELECT * FROM read_csv('" + dir + "/../../etc/passwd')",
                                "SET memory_limit = '64GiB'", "SET temp_directory = '/tmp'",
                                "SET enable_external_access = true", "SET allowed_directories = ['/']"}) {
    auto result = connection->Query(sql);
    EXPECT_TRUE(result->HasError()) << sql;
  }
}

std::int64_t kib(std::optional<std::uint64_t> value) { return value ? static_cast<std::int64_t>(*value) : -1; }

// What a call's queries freed in the engine is given back to the system once its connection ends, not
// kept for the next call: a session reused for one load after another grew by each of them.
TEST(EngineMemory, WhatACallFreedIsGivenBackWhenItsConnectionEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer resident memory holds its shadow of the freed pages";
#endif
  auto made = q::EngineContext::create({4, std::nullopt, std::nullopt});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto context = *made;
  const auto before = kib(quorvel::support::resident_kib());
  {
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM back to VmRSS
    auto connection = context->connect();
    EXPECT_EQ(single_int(*connection, "SELECT count(DISTINCT v) FROM (SELECT repeat('x', 60) || CAST(range AS VARCHAR) AS v "
                                      "FROM range(" + std::to_string(kRows) + ") ORDER BY v)"),
              kRows);
  }
  const auto peak = kib(quorvel::support::peak_resident_kib());
  const auto after = kib(quorvel::support::resident_kib());
  ASSERT_GT(before, 0);
  // The sort held hundreds of MiB; once it is over, at most a few tens stay.
  EXPECT_GT(peak - before, 200 * 1024) << "the query did not hold the memory this test is about";
  EXPECT_LT(after - before, 48 * 1024) << "before " << before << " KiB, peak " << peak << " KiB, after " << after << " KiB";
}

std::size_t live_threads() { return files_in("/proc/self/task"); }

// Every thread a session starts and ends leaves the C allocator an arena holding memory: the engine
// starts its workers and nothing more (DuckDB's I/O pool alone is 64 threads by default), and they
// end with it.
TEST(EngineMemory, AnEngineStartsOnlyItsWorkersAndEndsThem) {
  const auto before = live_threads();
  {
    auto made = q::EngineContext::create({4, std::nullopt, kLimit});
    ASSERT_TRUE(made.has_value()) << made.error();
    auto connection = (*made)->connect();
    EXPECT_EQ(single_int(*connection, "SELECT count(*) FROM range(1000000) GROUP BY range % 7 ORDER BY 1 LIMIT 1"),
              142857);
    // Four threads run queries: this one and three workers.
    EXPECT_LE(live_threads(), before + 3);
  }
  EXPECT_EQ(live_threads(), before);
}

TEST(EngineMemory, CgroupLimitValues) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> limit;
  };
  for (const auto& c : {Case{"max\n", std::nullopt}, Case{"1073741824\n", std::uint64_t{1} << 30},
                        Case{"9223372036854771712\n", std::nullopt}, Case{"", std::nullopt}, Case{"12x", std::nullopt},
                        Case{"0\n", std::nullopt}}) {
    EXPECT_EQ(q::parse_cgroup_memory_limit(c.text), c.limit) << c.text;
  }
}

}  // namespace
