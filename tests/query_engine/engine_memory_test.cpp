// The engine stays within its memory limit by spilling to a directory of its own, which external
// access being off does not close, and which is gone once the engine ends; what it freed goes back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "support/resource_limits.hpp"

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
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.parent_path(), std::filesystem::temp_directory_path());
    auto connection = context->connect();
    EXPECT_EQ(single_int(*connection, "SELECT CAST(current_setting('memory_limit') = '128.0 MiB' AS BIGINT)"), 1);
    // Nothing in the temporary directory until the engine spills.
    EXPECT_FALSE(std::filesystem::exists(directory));
    EXPECT_EQ(single_int(*connection, "SELECT count(*) FROM range(100000)"), 100000);
    EXPECT_FALSE(std::filesystem::exists(directory));

    // A cached derived table, as write_all makes one.
    auto cached = connection->Query(
        "CREATE TABLE cache AS SELECT range AS k, repeat('x', 60) || CAST(range AS VARCHAR) AS v FROM range(" +
        std::to_string(kRows) + ")");
    ASSERT_FALSE(cached->HasError()) << cached->GetError();
    EXPECT_GT(single_int(*connection, "SELECT sum(temporary_storage_bytes) FROM duckdb_memory()"), 0);
    EXPECT_GT(files_in(directory), 0u);
    // Made when it spilled, and only this user may enter it: the spilled rows are the user's data.
    struct stat spilled{};
    ASSERT_EQ(::lstat(directory.c_str(), &spilled), 0);
    EXPECT_TRUE(S_ISDIR(spilled.st_mode));
    EXPECT_EQ(spilled.st_mode & 0777, 0700u);
    EXPECT_EQ(spilled.st_uid, ::geteuid());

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


// Fake cgroup trees: the files a kernel shows, laid out under a temporary root.
class CgroupTree {
 public:
  CgroupTree() {
    std::string name = (std::filesystem::temp_directory_path() / "quorvel-cgroup-test-XXXXXX").string();
    root_ = mkdtemp(name.data());
  }
  ~CgroupTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  CgroupTree& file(const std::string& path, const std::string& text) {
    const auto at = root_ / path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at) << text;
    return *this;
  }
  const std::filesystem::path& root() const { return root_; }
  std::string at(const std::string& path) const { return (root_ / path).string(); }

 private:
  std::filesystem::path root_;
};

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr const char* kUnlimitedV1 = "9223372036854771712\n";

TEST(EngineMemory, CgroupV1LimitIsTheSmallestOfItsOwnAndItsAccountingAncestors) {
  const std::string membership = "12:pids:/user.slice\n4:memory:/jobs/job7\n1:name=systemd:/jobs/job7\n0::/jobs/job7\n";
  {
    CgroupTree tree;
    tree.file("memory/memory.limit_in_bytes", kUnlimitedV1)
        .file("memory/jobs/memory.limit_in_bytes", "2147483648\n")
        .file("memory/jobs/memory.use_hierarchy", "1\n")
        .file("memory/jobs/job7/memory.limit_in_bytes", "3221225472\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{2 * kGiB, "cgroup v1 " + tree.at("memory/jobs/memory.limit_in_bytes")}));
  }
  {  // an ancestor that does not account for its descendants does not limit them
    CgroupTree tree;
    tree.file("memory/jobs/memory.limit_in_bytes", "2147483648\n")
        .file("memory/jobs/memory.use_hierarchy", "0\n")
        .file("memory/jobs/job7/memory.limit_in_bytes", "3221225472\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{3 * kGiB, "cgroup v1 " + tree.at("memory/jobs/job7/memory.limit_in_bytes")}));
  }
  {  // v1's "no limit" everywhere, and no unified hierarchy: nothing
    CgroupTree tree;
    tree.file("memory/memory.limit_in_bytes", kUnlimitedV1).file("memory/jobs/job7/memory.limit_in_bytes", kUnlimitedV1);
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership), std::nullopt);
  }
  {  // a container: its own cgroup is the mount's root, the path of the host's hierarchy is not there
    CgroupTree tree;
    tree.file("memory/memory.limit_in_bytes", "1073741824\n").file("memory/memory.use_hierarchy", "1\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{kGiB, "cgroup v1 " + tree.at("memory/memory.limit_in_bytes")}));
  }
  {  // the controller mounted together with another
    CgroupTree tree;
    tree.file("cpu,memory/jobs/job7/memory.limit_in_bytes", "536870912\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{kGiB / 2, "cgroup v1 " + tree.at("cpu,memory/jobs/job7/memory.limit_in_bytes")}));
  }
}

TEST(EngineMemory, CgroupV2LimitIsTheSmallestOnThePathToTheRoot) {
  const std::string membership = "0::/app.slice/run/worker\n";
  {
    CgroupTree tree;
    tree.file("cgroup.controllers", "cpu memory pids\n")
        .file("app.slice/memory.max", "max\n")
        .file("app.slice/run/memory.max", "1610612736\n")
        .file("app.slice/run/worker/memory.max", "max\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{3 * kGiB / 2, "cgroup v2 " + tree.at("app.slice/run/memory.max")}));
  }
  {  // nested limits: the inner one is smaller
    CgroupTree tree;
    tree.file("cgroup.controllers", "memory\n")
        .file("app.slice/memory.max", "4294967296\n")
        .file("app.slice/run/worker/memory.max", "1073741824\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{kGiB, "cgroup v2 " + tree.at("app.slice/run/worker/memory.max")}));
  }
  {  // "max" all the way up: nothing
    CgroupTree tree;
    tree.file("cgroup.controllers", "memory\n").file("app.slice/run/worker/memory.max", "max\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership), std::nullopt);
  }
  {  // a container's namespace: the mount's root is the process's cgroup
    CgroupTree tree;
    tree.file("cgroup.controllers", "memory\n").file("memory.max", "805306368\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), "0::/\n"),
              (q::MemoryBound{3 * kGiB / 4, "cgroup v2 " + tree.at("memory.max")}));
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), "0::/../outside\n"),
              (q::MemoryBound{3 * kGiB / 4, "cgroup v2 " + tree.at("memory.max")}));
  }
  {  // no hierarchy mounted
    CgroupTree tree;
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership), std::nullopt);
  }
}

TEST(EngineMemory, HybridHierarchiesTakeTheSmallerOfBoth) {
  const std::string membership = "4:memory:/process_api/p1\n0::/process_api/p1\n";
  {  // the unified hierarchy beside v1 holds no memory controller: v1's limit
    CgroupTree tree;
    tree.file("unified/cgroup.controllers", "")
        .file("memory/process_api/memory.limit_in_bytes", kUnlimitedV1)
        .file("memory/process_api/p1/memory.limit_in_bytes", "4294967296\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{4 * kGiB, "cgroup v1 " + tree.at("memory/process_api/p1/memory.limit_in_bytes")}));
  }
  {
    CgroupTree tree;
    tree.file("unified/cgroup.controllers", "memory\n")
        .file("unified/process_api/p1/memory.max", "1073741824\n")
        .file("memory/process_api/p1/memory.limit_in_bytes", "4294967296\n");
    EXPECT_EQ(q::cgroup_memory_limit(tree.root(), membership),
              (q::MemoryBound{kGiB, "cgroup v2 " + tree.at("unified/process_api/p1/memory.max")}));
  }
  EXPECT_EQ(q::cgroup_memory_limit("/nonexistent-root", ""), std::nullopt);
}

TEST(EngineMemory, DefaultLimitIsHalfOfTheSmallestBound) {
  // The machine's memory, read independently of the code under test.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  const auto small = kGiB;
  EXPECT_EQ(q::default_engine_memory_limit(small), (q::MemoryBound{small / 2, "RLIMIT_AS"}));
  // Never below the floor, whatever RLIMIT_AS leaves.
  EXPECT_EQ(q::default_engine_memory_limit(std::uint64_t{100} << 20).bytes, q::kMinEngineMemoryLimit);
  const auto unbounded = q::default_engine_memory_limit(std::nullopt);
  EXPECT_LE(unbounded.bytes, kib * 1024 / 2);
  if (unbounded.source == "physical memory") {
    EXPECT_EQ(unbounded.bytes, kib * 1024 / 2);
  }
}

TEST(EngineMemory, ThreadsTakeStacksAndNewArenasUntilTheLibraryMakesNoMore) {
  const std::uint64_t stack = (8 << 20) + 4096;
  const std::uint64_t arena = 64 << 20;
  struct Case {
    std::size_t arenas_free, arenas_to_make, threads;
    std::uint64_t bytes;
  };
  for (const auto& c : {Case{0, 100, 10, 10 * (stack + arena)},  // each a new arena
                        Case{4, 100, 10, 10 * stack + 6 * arena},  // four take arenas threads left
                        Case{20, 100, 10, 10 * stack},             // all take left ones
                        Case{0, 3, 10, 10 * stack + 3 * arena},    // the library stops at its limit
                        Case{0, 0, 0, 0}}) {
    const quorvel::support::ThreadCost cost{stack, arena, c.arenas_free, c.arenas_to_make};
    EXPECT_EQ(cost.bytes_for(c.threads), c.bytes) << c.arenas_free << " " << c.arenas_to_make << " " << c.threads;
  }
}

TEST(EngineMemory, EngineThreadsShrinkToTheAddressSpaceAndASessionWithOneIsRefusedBelowIt) {
  const std::uint64_t per_thread = (8 << 20) + (64 << 20);
  const quorvel::support::ThreadCost cost{8 << 20, 64 << 20, 0, 1000};
  const std::size_t besides = 20;
  // One engine thread starts no worker: the session needs the threads besides, the margin and twice
  // the engine's floor.
  const auto floor = besides * per_thread + q::kAddressSpaceMargin + 2 * q::kMinEngineMemoryLimit;
  EXPECT_EQ(q::fit_engine_in_address_space(floor - 1, cost, besides, 8), std::unexpected(floor));
  auto one = q::fit_engine_in_address_space(floor, cost, besides, 8);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->threads, 1u);
  EXPECT_EQ(one->engine_bytes, 2 * q::kMinEngineMemoryLimit);
  // Room for three more workers: four threads.
  auto four = q::fit_engine_in_address_space(floor + 3 * per_thread + 100, cost, besides, 8);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->threads, 4u);
  // Plenty: what was asked for, and the rest for the engine's memory.
  auto all = q::fit_engine_in_address_space(100 * kGiB, cost, besides, 8);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->threads, 8u);
  EXPECT_EQ(all->engine_bytes, 100 * kGiB - (besides + 7) * per_thread - q::kAddressSpaceMargin);
}

TEST(EngineMemory, MallocInfoArenasAreCounted) {
  EXPECT_EQ(quorvel::support::count_malloc_arenas(""), 0u);
  EXPECT_EQ(quorvel::support::count_malloc_arenas(
                "<malloc version=\"1\">\n<heap nr=\"0\">\n<sizes>\n</sizes>\n</heap>\n<heap nr=\"1\">\n</heap>\n"
                "<total type=\"fast\" count=\"0\" size=\"0\"/>\n</malloc>\n"),
            2u);
  // This process: its main arena at least, and at most eight per processor.
  const auto cost = quorvel::support::thread_cost();
  EXPECT_GE(cost.stack_bytes, std::uint64_t{16} << 10);
  EXPECT_EQ(cost.arena_bytes, std::uint64_t{64} << 20);
}

}  // namespace
