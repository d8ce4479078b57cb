// A session's scans run on the session's own runtime (the native reader's partition tasks on its
// workers, the library reader's on its blocking pool), keep that runtime alive while they need it,
// and leave no thread behind once the session and its last query are gone.
#include <gtest/gtest.h>

#include <arrow/builder.h>
#include <arrow/io/file.h>
#include <arrow/io/interfaces.h>
#include <arrow/table.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/writer.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <duckdb.hpp>
#include <duckdb/main/query_result_stream.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "orchestrator/query_handoff/query_handoff.hpp"
#include "orchestrator/session/session.hpp"
#include "query_engine/execution/planning_exec.hpp"

namespace o = quorvel::orchestrator;
namespace q = quorvel::query_engine;
namespace t = quorvel::testing;
namespace fs = std::filesystem;

namespace {

// The process's threads by id, with their names (Linux: /proc/self/task).
std::vector<std::pair<long, std::string>> process_threads() {
  std::vector<std::pair<long, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.emplace_back(std::stol(entry.path().filename().string()), name);
  }
  return out;
}

std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& [id, name] : process_threads()) ids.insert(id);
  return ids;
}

std::vector<long> runtime_threads() {
  std::vector<long> ids;
  for (const auto& [id, name] : process_threads()) {
    if (name == o::kRuntimeThreadName) ids.push_back(id);
  }
  return ids;
}

// Context switches of the given threads so far: a thread waiting for work makes none.
std::uint64_t context_switches(const std::vector<long>& ids) {
  std::uint64_t total = 0;
  for (const long id : ids) {
    std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// Waits until the threads have settled into waiting (no switches across 50 ms).
std::uint64_t settled_switches(const std::vector<long>& ids) {
  auto last = context_switches(ids);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = context_switches(ids);
    if (now == last) return now;
    last = now;
  }
  ADD_FAILURE() << "runtime threads never went idle";
  return last;
}

o::QuorvelSession session_with(q::ReaderBackend backend) {
  o::SessionOptions options;
  options.target_partitions = 2;
  options.provider_scan_options.reader_backend = backend;
  auto session = o::QuorvelSession::create(std::move(options));
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  return std::move(*session);
}

void register_table(o::QuorvelSession& session, const std::string& name, const std::string& path) {
  auto registered = session.register_delta_source({std::nullopt, name, path, {}});
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
}

// Reads the whole result; its row count.
std::uint64_t drain(duckdb::QueryResult& result) {
  std::uint64_t rows = 0;
  while (auto chunk = result.Fetch()) rows += chunk->size();
  return rows;
}

// Arrow's process-wide pools start their threads on demand, and a thread takes its creator's name:
// started from a runtime thread, they would look like runtime threads and outlive every session.
// Starting all of them first, from this thread, leaves only the session's own threads to count.
void start_every_thread_of(arrow::internal::Executor* pool) {
  const auto n = static_cast<std::ptrdiff_t>(pool->GetCapacity());
  std::latch together(n);
  std::latch done(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    ASSERT_TRUE(pool->Spawn([&] {
      together.arrive_and_wait();
      done.count_down();
    }).ok());
  }
  done.wait();
}

class SessionRuntime : public ::testing::TestWithParam<q::ReaderBackend> {
 protected:
  static void SetUpTestSuite() {
    start_every_thread_of(arrow::internal::GetCpuThreadPool());
    start_every_thread_of(arrow::io::default_io_context().executor());
  }
};

TEST_P(SessionRuntime, ScansRunOnTheSessionRuntimeAndEndWithIt) {
  const auto before = thread_ids();
  ASSERT_TRUE(runtime_threads().empty());
  std::optional<o::QuorvelSession> session = session_with(GetParam());
  ASSERT_NO_FATAL_FAILURE(register_table(*session, "parts", t::delta_table("delta-rs/delta-0.8.0-partitioned")));

  auto& runtime = session->runtime().runtime();
  auto connection = session->context().connect();
  std::size_t decode_capacity = 0;
  {
    const auto attached = q::scan_runtime_for(*connection->context);
    ASSERT_TRUE(attached.has_value()) << attached.error();
    EXPECT_TRUE(attached->io == asio::any_io_executor(runtime.executor()));
    EXPECT_TRUE(attached->blocking == asio::any_io_executor(runtime.blocking_pool().get_executor()));
    ASSERT_NE(attached->decode, nullptr);
    decode_capacity = static_cast<std::size_t>(attached->decode->GetCapacity());
  }
  EXPECT_GE(decode_capacity, 1u);

  // Nothing of the session has used its runtime yet: the blocking pool has no thread and the
  // workers wait.
  ASSERT_EQ(runtime.blocking_pool().thread_count(), 0u);
  const auto workers = runtime_threads();
  ASSERT_EQ(workers.size(), runtime.worker_count());
  const auto idle = settled_switches(workers);

  auto result = connection->Query("SELECT * FROM parts");
  ASSERT_FALSE(result->HasError()) << result->GetError();
  EXPECT_GT(drain(*result), 0u);

  const auto own = runtime.worker_count() + runtime.blocking_pool().thread_count();
  if (GetParam() == q::ReaderBackend::OfficialKernel) {
    // The library reader's partition tasks took threads of the session's blocking pool.
    EXPECT_GE(runtime.blocking_pool().thread_count(), 1u);
    EXPECT_EQ(runtime_threads().size(), own);
  } else {
    // The native partition tasks ran on the session's workers and decoded on its decode pool
    // (its threads, "quorvel-decode", start with the session); they opened their files on the
    // blocking pool, never on a worker.
    EXPECT_GT(context_switches(workers), idle);
    EXPECT_GE(runtime.blocking_pool().thread_count(), 1u);
    EXPECT_EQ(runtime_threads().size(), own);
  }

  result.reset();
  connection.reset();
  session.reset();
  EXPECT_TRUE(runtime_threads().empty());
  for (const long id : thread_ids()) EXPECT_TRUE(before.contains(id)) << "thread " << id << " outlived its session";
}

// One column x of long values 0, 1, 2, ... in `files` files of `rows` rows each.
void write_long_table(const fs::path& dir, int files, int rows) {
  fs::create_directories(dir / "_delta_log");
  std::ofstream log(dir / "_delta_log" / "00000000000000000000.json");
  log << R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})" << "\n"
      << R"({"metaData":{"id":"t","format":{"provider":"parquet","options":{}},"schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"x\",\"type\":\"long\",\"nullable\":true,\"metadata\":{}}]}","partitionColumns":[],"configuration":{},"createdTime":0}})"
      << "\n";
  std::int64_t next = 0;
  for (int f = 0; f < files; ++f) {
    arrow::Int64Builder builder;
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(builder.Append(next++).ok());
    auto array = *builder.Finish();
    auto table = arrow::Table::Make(arrow::schema({arrow::field("x", arrow::int64())}), {array});
    const std::string name = "part-" + std::to_string(f) + ".parquet";
    auto out = arrow::io::FileOutputStream::Open((dir / name).string());
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, 16384).ok());
    ASSERT_TRUE((*out)->Close().ok());
    log << R"({"add":{"path":")" << name << R"(","partitionValues":{},"size":)" << fs::file_size(dir / name)
        << R"(,"modificationTime":0,"dataChange":true}})" << "\n";
  }
}

TEST_P(SessionRuntime, AScanStillReadingKeepsTheRuntimeOfADroppedSession) {
  const fs::path dir = fs::temp_directory_path() / ("qv-session-runtime-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(static_cast<int>(GetParam())));
  fs::remove_all(dir);
  constexpr int kFiles = 4;
  constexpr int kRows = 200000;
  ASSERT_NO_FATAL_FAILURE(write_long_table(dir, kFiles, kRows));

  const auto before = thread_ids();
  std::optional<o::QuorvelSession> session = session_with(GetParam());
  ASSERT_NO_FATAL_FAILURE(register_table(*session, "big", dir.string()));
  auto connection = session->context().connect();
  auto submitted = connection->Submit("SELECT x FROM big");
  ASSERT_FALSE(submitted->HasError()) << submitted->GetError();
  auto result = std::make_unique<duckdb::QueryResultStream<duckdb::ChunkFormat>>(std::move(submitted));
  std::uint64_t rows = 0;
  std::int64_t sum = 0;
  auto add = [&](duckdb::DataChunk& chunk) {
    rows += chunk.size();
    for (duckdb::idx_t i = 0; i < chunk.size(); ++i) sum += chunk.GetValue(0, i).GetValue<std::int64_t>();
  };
  auto first = result->Fetch();
  ASSERT_TRUE(first);
  add(*first);

  // The session goes while its query is still reading: the scan holds the runtime's threads.
  session.reset();
  EXPECT_FALSE(runtime_threads().empty());
  while (auto chunk = result->Fetch()) add(*chunk);
  const std::int64_t n = std::int64_t{kFiles} * kRows;
  EXPECT_EQ(rows, static_cast<std::uint64_t>(n));
  EXPECT_EQ(sum, n * (n - 1) / 2);

  result.reset();
  connection.reset();
  EXPECT_TRUE(runtime_threads().empty());
  for (const long id : thread_ids()) EXPECT_TRUE(before.contains(id)) << "thread " << id << " outlived its session";
  fs::remove_all(dir);
}

TEST_P(SessionRuntime, AStreamDroppedWhileItsScanReadsLeavesTheOnlyWorkerFree) {
  const fs::path dir = fs::temp_directory_path() / ("qv-one-worker-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(static_cast<int>(GetParam())));
  fs::remove_all(dir);
  constexpr int kFiles = 4;
  constexpr int kRows = 200000;
  ASSERT_NO_FATAL_FAILURE(write_long_table(dir, kFiles, kRows));
  {
    auto runtime = o::QuorvelRuntime::create({1});
    ASSERT_TRUE(runtime.has_value());
    ASSERT_EQ(runtime->runtime().worker_count(), 1u);
    o::SessionOptions options;
    options.target_partitions = 2;
    options.provider_scan_options.reader_backend = GetParam();
    auto session = o::QuorvelSession::create(std::move(options), std::move(*runtime));
    ASSERT_TRUE(session.has_value());
    ASSERT_NO_FATAL_FAILURE(register_table(*session, "big", dir.string()));
    const auto big = session->sources().back().table;
    using Rows = std::expected<std::int64_t, quorvel::report::CoreError>;
    // The stream is dropped on the worker after one batch, while its scan still reads; then a
    // whole read on the same worker.
    auto read = [&](bool whole) {
      return session->runtime().block_on<std::int64_t>([&]() -> asio::awaitable<Rows> {
        auto factory = o::query_handoff_stream_factory(*session, big, nullptr);
        if (!factory) co_return std::unexpected(factory.error());
        auto stream = co_await (*factory)();
        if (!stream) co_return std::unexpected(stream.error());
        std::int64_t rows = 0;
        while (auto batch = co_await (*stream)->next()) {
          if (!*batch) break;
          rows += (*batch)->num_rows();
          if (!whole) break;
        }
        co_return rows;
      }());
    };
    auto both = std::async(std::launch::async, [&] { return std::pair{read(false), read(true)}; });
    if (both.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the only worker is blocked";
      std::_Exit(1);  // the hung runtime cannot be stopped
    }
    auto [partial, whole] = both.get();
    ASSERT_TRUE(partial.has_value()) << partial.error().display();
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    EXPECT_GT(*partial, 0);
    EXPECT_EQ(*whole, std::int64_t{kFiles} * kRows);
  }
  // The blocking call joined the dropped stream's engine thread: nothing of the session is left.
  EXPECT_TRUE(runtime_threads().empty());
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionRuntime,
                         ::testing::Values(q::ReaderBackend::NativeAsync, q::ReaderBackend::OfficialKernel));

}  // namespace
