// Scans end to end through DeltaScanExecution: bounded memory without deadlock under tight read
// limits and slow consumers, early stops that leave nothing behind, file faults reported as the
// scan's error kinds naming the file, and row-group skipping.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/file.h>

#include <limits>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <parquet/arrow/writer.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "query_engine/execution/delta_scan.hpp"
#include "table_formats/delta/kernel/scan.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"

namespace quorvel::query_engine {
namespace {

namespace fs = std::filesystem;
namespace dk = delta::kernel;

// Root of the shared Delta tables. QV_SHARED_DIR has to be a string literal defined by the build.
// Tests read these tables in place, and a test that damages files works on a copy made by
// copy_table.
const fs::path kTables = fs::path(QV_SHARED_DIR) / "delta-tables";

// The executors a scan runs on: three threads running io_, plus a separate three-thread pool. Each
// test declares it before its scans, so the scans are destroyed first, while the executors they
// were given still exist.
class Runtime {
 public:
  Runtime() {
    // The threads start in the constructor body, once every member is built. work_ already holds
    // io_ open by then; without it run() would return at once, as nothing has been posted yet.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // Dropping the guard lets run() return once the remaining work is done. If the joins came
    // first they would wait forever.
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_.join();
  }
  // The executors refer to io_ and pool_ and do not own them, so the result must not be used after
  // this object is gone.
  ScanRuntime get() { return {io_.get_executor(), pool_.get_executor()}; }

 private:
  asio::io_context io_;
  // Declared after io_ because its initializer uses io_; members are built in declaration order.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{3};
  std::vector<std::thread> threads_;
};

// A fresh directory for one test, removed with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // The process id separates test processes running at the same time, and the counter separates
    // directories within one process. A process id can come round again, so whatever an earlier
    // run left under the name is removed before the directory is created.
    path_ = fs::temp_directory_path() / ("qv-scan-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline std::atomic<int> counter_{0};
  fs::path path_;
};

// A Delta table of one column x (Delta type `delta_type`), one data file per array, written in row
// groups of `group` rows.
void write_delta_table(const fs::path& dir, const std::string& delta_type, const std::vector<std::shared_ptr<arrow::Array>>& files,
                       int group) {
  // Creates dir as well when it is missing, since the log directory lies below it.
  fs::create_directories(dir / "_delta_log");
  // The commit of version 0: a protocol line, a metaData line, then one add line per data file.
  // The stream is flushed and closed only when this function returns, so the table can be loaded
  // only after that.
  std::ofstream log(dir / "_delta_log" / "00000000000000000000.json");
  // schemaString is JSON held inside a JSON string, hence the escaped quotes. delta_type goes in
  // unchecked and must agree with the Arrow type of the arrays, as "integer" does with int32 and
  // "double" with double.
  log << R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})" << "\n"
      << R"({"metaData":{"id":"t","format":{"provider":"parquet","options":{}},"schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"x\",\"type\":\")"
      << delta_type << R"(\",\"nullable\":true,\"metadata\":{}}]}","partitionColumns":[],"configuration":{},"createdTime":0}})" << "\n";
  for (std::size_t f = 0; f < files.size(); ++f) {
    auto table = arrow::Table::Make(arrow::schema({arrow::field("x", files[f]->type())}), {files[f]});
    const std::string name = "part-" + std::to_string(f) + ".parquet";
    auto out = arrow::io::FileOutputStream::Open((dir / name).string());
    // A failed ASSERT leaves only this helper. The calling test goes on with an incomplete table
    // and reports further failures of its own.
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, group).ok());
    // Closing comes before the add line because that line records the file's size, which is final
    // only once all bytes are written.
    ASSERT_TRUE((*out)->Close().ok());
    log << R"({"add":{"path":")" << name << R"(","partitionValues":{},"size":)" << fs::file_size(dir / name)
        << R"(,"modificationTime":0,"dataChange":true}})" << "\n";
  }
}

// `files` files with x = 0, 1, 2, ... (integer) in row groups of `group` rows.
void write_table(const fs::path& dir, int files, int rows_per_file, int group) {
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  // The counter runs on across files, so each value occurs once in the table. With 20 rows per
  // file, file 0 holds 0 to 19 and file 1 starts at 20, which lets a test tell a lost row from a
  // repeated one.
  int next = 0;
  for (int f = 0; f < files; ++f) {
    arrow::Int32Builder b;
    for (int i = 0; i < rows_per_file; ++i) ASSERT_TRUE(b.Append(next++).ok());
    arrays.push_back(*b.Finish());
  }
  write_delta_table(dir, "integer", arrays, group);
}

// The target directory itself is created by the copy, but its parent must already exist.
void copy_table(const std::string& name, const fs::path& to) { fs::copy(kTables / name, to, fs::copy_options::recursive); }

// Loads the table's snapshot, builds a scan over it and splits its files into at most a handful of
// partitions as asked by `partitions`. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value. `exact` is only passed on in the spec; the predicate goes to the
// scan builder.
DeltaScanSpec plan(const fs::path& table, DeltaProviderScanExecutionOptions options, std::uint64_t partitions,
                   dk::ExprPtr predicate = nullptr, bool exact = false) {
  auto root = dk::parse_table_location(table.string());
  EXPECT_TRUE(root.has_value());
  auto engine = dk::Engine::create(*root);
  auto snapshot = dk::Snapshot::load(*engine, std::nullopt);
  EXPECT_TRUE(snapshot.has_value()) << snapshot.error().message;
  dk::ScanBuilder builder(*snapshot);
  // A null predicate means an unfiltered scan, so the builder is left alone.
  if (predicate) builder.with_predicate(predicate);
  auto scan = builder.build();
  EXPECT_TRUE(scan.has_value());
  ScanIdentity id{"src", table.string(), (*snapshot)->version()};
  auto tasks = partition_file_tasks(id, **scan, partitions);
  EXPECT_TRUE(tasks.has_value());
  return DeltaScanSpec{id, {}, DeltaScanSpec::handles_of(**scan), exact, std::move(*tasks), options, {}};
}

// What all consumers of one drain saw together. When several partitions fail, error keeps the one
// stored last.
struct Drained {
  std::uint64_t rows = 0;
  std::uint64_t sum = 0;               // of column 0 when it is int32
  // A multiset keeps repeats, so a row delivered twice stays visible here.
  std::multiset<std::int32_t> values;  // the same values
  std::optional<report::CoreError> error;
};

// Every partition, claimed in order by `consumers` threads; each batch held `pause` before the next.
Drained drain(DeltaScanExecution& scan, int consumers, std::chrono::microseconds pause = {}) {
  std::mutex m;
  Drained out;
  // Shared by the consumers: each fetch_add hands out a partition number once, and a thread stops
  // when its number reaches partition_count(). With more threads than partitions the surplus
  // threads end at once.
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&] {
      for (std::uint64_t p; (p = next.fetch_add(1)) < scan.partition_count();) {
        auto stream = scan.execute(p, 7);
        if (!stream) {
          // A partition that cannot start is recorded and the thread goes on to the next one. The
          // error must wrap a CoreError; if it does not, the ASSERT ends this consumer's thread.
          std::lock_guard lock(m);
          ASSERT_NE(stream.error().core_error(), nullptr) << stream.error().display();
          out.error = *stream.error().core_error();
          continue;
        }
        while (true) {
          // Pulled before the lock is taken, so a consumer waiting for data does not stop the
          // others from recording theirs.
          auto item = (*stream)->next();
          // Held to the end of the iteration, the pause included. While one consumer sleeps,
          // another can pull a batch but cannot record it until the lock is free, which makes the
          // consumers slower still.
          std::lock_guard lock(m);
          if (!item) {
            // An error ends this partition only; the thread then claims the next one.
            out.error = item.error();
            break;
          }
          // A value holding no batch marks the normal end of the stream.
          if (!*item) break;
          out.rows += static_cast<std::uint64_t>((*item)->num_rows());
          // A batch may have no columns, so the count is checked before column 0 is touched. Other
          // column types, such as the double column of the NaN test, add to rows only.
          if ((*item)->num_columns() > 0 && (*item)->column(0)->type_id() == arrow::Type::INT32) {
            auto x = std::static_pointer_cast<arrow::Int32Array>((*item)->column(0));
            for (std::int64_t i = 0; i < x->length(); ++i) {
              out.sum += static_cast<std::uint64_t>(x->Value(i));
              out.values.insert(x->Value(i));
            }
          }
          if (pause.count()) std::this_thread::sleep_for(pause);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// Runs `f` and fails the test (instead of hanging) when it does not finish in time.
template <class F>
void within(std::chrono::seconds limit, F f) {
  // The async policy forces a thread of its own. A deferred call would not run during wait_for,
  // which would then never report it as ready.
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "scan did not finish within " << limit.count() << " s (deadlock)";
    // Returning is not possible here: the destructor of a future from std::async waits for its
    // task, so the test would hang after all.
    std::abort();
  }
  // Rethrows here whatever f threw on its thread.
  done.get();
}

// The order of arguments differs from the order of the struct: prefetch comes before buffer here
// so that buffer can default to 1, and the two are swapped back in the return.
DeltaProviderScanExecutionOptions opts(ReaderBackend backend, std::optional<std::uint64_t> scan, std::uint64_t partition,
                                       std::uint64_t prefetch, std::uint64_t buffer = 1) {
  return {backend, scan, partition, buffer, prefetch};
}

TEST(ScanExecution, TightLimitsAndSlowConsumersNeverDeadlock) {
  TempDir dir;
  write_table(dir.path(), 24, 20, 7);
  // 480 rows holding 0 to 479, so the expected sum is 480 * 479 / 2 = 114960. Each file's 20 rows
  // make row groups of 7, 7 and 6.
  const std::uint64_t n = 24 * 20;
  Runtime runtime;
  // Prefetch beyond the partition limit is the case where a file could hold the only scan-wide
  // permit while it waits for its partition's.
  for (auto o : {opts(ReaderBackend::NativeAsync, 1, 1, 3), opts(ReaderBackend::NativeAsync, 1, 3, 3),
                 opts(ReaderBackend::NativeAsync, 2, 1, 4, 2), opts(ReaderBackend::OfficialKernel, 1, 1, 0)}) {
    // Shared files: a partition that finished its own takes files a sibling still waits to read.
    for (auto [consumers, share] : {std::pair{1, false}, std::pair{3, false}, std::pair{3, true}, std::pair{8, true}}) {
      within(std::chrono::seconds(60), [&] {
        // Planned anew for each combination because create() takes the spec by move.
        auto spec = plan(dir.path(), o, 8);
        spec.share_files = share;
        auto scan = DeltaScanExecution::create(std::move(spec), runtime.get());
        ASSERT_TRUE(scan.has_value());
        auto got = drain(**scan, consumers, std::chrono::microseconds(200));
        ASSERT_FALSE(got.error.has_value()) << got.error->display();
        EXPECT_EQ(got.rows, n);
        EXPECT_EQ(got.sum, n * (n - 1) / 2);
        // The row count, the lowest value 0, the highest 479 and 480 distinct values together
        // prove that each row came exactly once. The sum alone could hide a lost row made up for
        // by a repeated one.
        EXPECT_EQ(got.values.size(), n);
        EXPECT_EQ(*got.values.begin(), 0);
        EXPECT_EQ(*got.values.rbegin(), static_cast<std::int32_t>(n - 1));
        EXPECT_EQ(std::set<std::int32_t>(got.values.begin(), got.values.end()).size(), n);  // each row once
        auto m = (*scan)->metrics()->snapshot();
        EXPECT_EQ(m.scan_partitions_completed, 8u);
        // Also holds with shared files: a file that moves to another partition is still counted
        // once.
        EXPECT_EQ(m.files_completed, 24u);
        EXPECT_EQ(m.rows_produced, n);
      });
    }
  }
}

// Drives the queue by itself, without a scan, so the order of hand-outs is fixed. A partition
// takes its own files from the front; when they run out it takes from the back of a started
// partition with the most files left.
TEST(SharedFileQueue, OwnFilesFirstThenTheTailOfTheBusiestStartedPartition) {
  auto tasks = [](std::vector<std::string> paths) {
    FileTaskPartition p;
    for (auto& path : paths) {
      FileTask t;
      t.path = path;
      p.tasks.push_back(std::move(t));
    }
    return p;
  };
  SharedFileQueue q({tasks({"a1", "a2", "a3", "a4"}), tasks({"b1"}), tasks({"c1", "c2", "c3", "c4", "c5"}), tasks({"d1", "d2"})});
  // A dash stands for no file.
  auto next = [&](std::uint64_t p) { auto t = q.next(p); return t ? t->path : std::string("-"); };
  // Partition 2, holding the c files, is left unstarted until later to show that its files cannot
  // be taken before then.
  q.start(0);
  q.start(1);
  q.start(3);
  EXPECT_EQ(next(1), "b1");
  EXPECT_EQ(next(1), "a4");  // c has more left but was never started: its files stay its own
  // Own files still come from the front after the tail was taken, which leaves a2 and a3.
  EXPECT_EQ(next(0), "a1");
  EXPECT_EQ(next(1), "a3");  // a and d both have two left: the first of them
  // d has two files left and a only one, so d gives up its last.
  EXPECT_EQ(next(1), "d2");
  EXPECT_EQ(next(3), "d1");
  // d is used up, and a2 is the last file left in a started partition.
  EXPECT_EQ(next(3), "a2");
  // Only c1 to c5 remain, and their partition has not started.
  EXPECT_EQ(next(0), "-");
  q.start(2);
  // The same partition got nothing a moment ago, so an empty answer is not final: a later start
  // can make files available again.
  EXPECT_EQ(next(0), "c5");
  EXPECT_EQ(next(2), "c1");
  EXPECT_EQ(next(7), "-");  // out of range
}

TEST(ScanExecution, SharedFilesMoveFromABusyPartitionToAnIdleOne) {
  TempDir dir;
  write_table(dir.path(), 12, 20, 7);
  const std::uint64_t n = 12 * 20;
  Runtime runtime;
  within(std::chrono::seconds(60), [&] {
    // Planned as one partition so that all twelve tasks are in one list, which is then divided
    // unevenly by hand.
    auto spec = plan(dir.path(), opts(ReaderBackend::NativeAsync, std::nullopt, 3, 2), 1);
    // Partition 0 gets one file, partition 1 the other eleven.
    auto& parts = spec.plan.partitions;
    ASSERT_EQ(parts.size(), 1u);
    // The task is copied out before the erase below removes it from the list.
    FileTaskPartition first{{}, {}, {parts[0].tasks.front()}};
    parts[0].tasks.erase(parts[0].tasks.begin());
    // Inserting at the front makes the one-file partition number 0 and moves the other to number
    // 1.
    parts.insert(parts.begin(), first);
    spec.share_files = true;
    auto scan = DeltaScanExecution::create(std::move(spec), runtime.get());
    ASSERT_TRUE(scan.has_value());
    // Both streams are opened before either is pulled, since files can be taken only from a
    // partition that has started.
    auto fast = (*scan)->execute(0, 7);
    auto slow = (*scan)->execute(1, 7);
    ASSERT_TRUE(fast.has_value() && slow.has_value());
    std::atomic<std::uint64_t> fast_rows{0}, slow_rows{0};
    auto pull = [](PartitionStream& s, std::atomic<std::uint64_t>& rows, std::chrono::milliseconds pause) {
      while (true) {
        auto item = s.next();
        ASSERT_TRUE(item.has_value()) << item.error().display();
        if (!*item) return;
        rows += static_cast<std::uint64_t>((*item)->num_rows());
        std::this_thread::sleep_for(pause);
      }
    };
    // The slow side waits 5 ms after each batch while the fast side does not wait, so partition 0
    // runs out of its own file while partition 1 still has files to give.
    std::thread slow_consumer([&] { pull(**slow, slow_rows, std::chrono::milliseconds(5)); });
    pull(**fast, fast_rows, std::chrono::milliseconds(0));
    slow_consumer.join();
    EXPECT_EQ(fast_rows + slow_rows, n);
    EXPECT_GT(fast_rows, 20u);  // more than its one planned file
    auto m = (*scan)->metrics()->snapshot();
    // Twelve starts for twelve files: a file that changed partitions was not opened a second time.
    EXPECT_EQ(m.files_started, 12u);
    EXPECT_EQ(m.files_completed, 12u);
    EXPECT_EQ(m.scan_partitions_completed, 2u);
  });
}

TEST(ScanExecution, EarlyStopEndsEveryTaskAndReturnsEveryPermit) {
  TempDir dir;
  write_table(dir.path(), 16, 50, 5);
  Runtime runtime;
  for (auto backend : {ReaderBackend::NativeAsync, ReaderBackend::OfficialKernel}) {
    within(std::chrono::seconds(60), [&] {
      // One scan-wide read at a time: a permit that an early stop failed to return would block the
      // second pass forever.
      auto scan = DeltaScanExecution::create(plan(dir.path(), opts(backend, 1, 1, 2), 4), runtime.get());
      ASSERT_TRUE(scan.has_value());
      for (std::uint64_t p = 0; p < 4; ++p) {
        auto stream = (*scan)->execute(p, 5);
        ASSERT_TRUE(stream.has_value());
        // One batch must arrive, so that the stream is dropped in the middle of a running read and
        // not before it began.
        auto first = (*stream)->next();
        ASSERT_TRUE(first.has_value() && *first);
      }  // each stream dropped after one batch, like LIMIT 1
      auto m = (*scan)->metrics()->snapshot();
      EXPECT_EQ(m.scan_partitions_started, 4u);
      // The same scan is executed again from partition 0. All 800 rows must come, so the pass cut
      // short has used up none of the files.
      auto again = drain(**scan, 2);
      ASSERT_FALSE(again.error.has_value());
      EXPECT_EQ(again.rows, 16u * 50u);
      (*scan)->shutdown();  // returns only once no task of the scan is left
      // Four and not eight: partitions dropped early do not count as completed, only those of the
      // second pass do.
      EXPECT_EQ((*scan)->metrics()->snapshot().scan_partitions_completed, 4u);
    });
  }
}

TEST(ScanExecution, ShutdownWhileConsumersPullLeavesNothingRunning) {
  TempDir dir;
  write_table(dir.path(), 12, 40, 10);
  Runtime runtime;
  for (auto backend : {ReaderBackend::NativeAsync, ReaderBackend::OfficialKernel}) {
    within(std::chrono::seconds(60), [&] {
      auto scan = DeltaScanExecution::create(plan(dir.path(), opts(backend, 1, 1, 3), 6), runtime.get());
      ASSERT_TRUE(scan.has_value());
      // Lets the main thread wait until five batches have arrived, so that the shutdown meets
      // consumers in the middle of their work.
      std::atomic<int> batches{0};
      std::atomic<std::uint64_t> next{0};
      std::vector<std::thread> consumers;
      for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
          for (std::uint64_t p; (p = next.fetch_add(1)) < (*scan)->partition_count();) {
            auto stream = (*scan)->execute(p, 4);
            if (!stream) return;  // shut down
            while (true) {
              auto item = (*stream)->next();
              // An error and a normal end are both accepted, because a pull cut off by the
              // shutdown may finish either way.
              if (!item || !*item) break;
              ++batches;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
        });
      }
      while (batches < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (*scan)->shutdown();  // like a LIMIT: every task stops, the pulls end
      // Joins only after the shutdown, which has to release any consumer still waiting in next();
      // otherwise the time limit of within() ends the test.
      for (auto& t : consumers) t.join();
      // Fewer than the 480 rows of the table shows that the shutdown cut the scan short.
      EXPECT_LT((*scan)->metrics()->snapshot().rows_produced, 12u * 40u);
      EXPECT_FALSE((*scan)->execute(0, 4).has_value());
    });
  }
}

// One kind of damage and the error expected from it. deletion_vector chooses between the
// deletion-vector error and the file-read error.
struct FaultCase {
  const char* name;
  std::function<void(const fs::path& table)> damage;
  std::string file;  // the file the error must name
  bool deletion_vector;
};

TEST(ScanExecution, FileFaultsNameTheFile) {
  const std::string data = "part-00000-fae5310a-a37d-4e51-827b-c3d5516560ca-c000.snappy.parquet";
  // Used only to do the damage. The deletion-vector cases still expect the data file's name in the
  // error, since the path reported is that of the file whose vector could not be read.
  const std::string dv = "deletion_vector_61d16c75-6994-46b7-a15b-8b538852e50e.bin";
  const std::vector<FaultCase> cases = {
      {"missing data file", [&](const fs::path& t) { fs::remove(t / data); }, data, false},
      {"truncated data file", [&](const fs::path& t) { fs::resize_file(t / data, fs::file_size(t / data) / 2); }, data, false},
      {"corrupt data file",
       [&](const fs::path& t) {
         // Opening for both reading and writing keeps the contents; opening for writing alone
         // would empty the file.
         std::fstream f(t / data, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(t / data)) - 12);
         f.write("\xff\xff\xff\x7f", 4);  // footer length
       },
       data, false},
      {"missing deletion vector", [&](const fs::path& t) { fs::remove(t / dv); }, data, true},
      {"deletion vector checksum",
       [&](const fs::path& t) {
         std::fstream f(t / dv, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f.write("\x5a", 1);
       },
       data, true},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    for (auto backend : {ReaderBackend::NativeAsync, ReaderBackend::OfficialKernel}) {
      // A new copy for each case and reader, so that damage from one run does not reach the next.
      TempDir dir;
      copy_table("delta-rs/table-with-dv-small", dir.path() / "t");
      c.damage(dir.path() / "t");
      // Both planning and create() succeed on the damaged table. The fault shows only when the
      // partition is drained.
      auto scan = DeltaScanExecution::create(plan(dir.path() / "t", opts(backend, {}, 3, 2), 2), runtime.get());
      ASSERT_TRUE(scan.has_value());
      auto got = drain(**scan, 1);
      ASSERT_TRUE(got.error.has_value()) << c.name;
      const report::CoreError& e = *got.error;
      EXPECT_EQ(e.phase(), "delta_scan") << c.name;
      if (c.deletion_vector) {
        const auto* v = e.get_if<report::CoreError::DeltaScanDeletionVector>();
        ASSERT_NE(v, nullptr) << c.name << ": " << e.display();
        EXPECT_EQ(v->path, c.file);
        EXPECT_EQ(v->phase, report::DeletionVectorPhase::PayloadRead);
        EXPECT_EQ((*scan)->metrics()->snapshot().deletion_vector_failures, 1u);
      } else {
        const auto* r = e.get_if<report::CoreError::DeltaScanFileRead>();
        ASSERT_NE(r, nullptr) << c.name << ": " << e.display();
        EXPECT_EQ(r->path, c.file) << c.name;
        // A file that cannot be opened fails the read's setup, on either reader.
        EXPECT_EQ(r->phase, report::FileReadPhase::ParquetReadSetup) << c.name << ": " << e.display();
      }
      // The path must be in the message shown to the user as well as in the error's field.
      EXPECT_NE(e.display().find(c.file), std::string::npos) << e.display();
    }
  }
}

TEST(ScanExecution, RowGroupsSkippedByStatisticsAreCounted) {
  TempDir dir;
  write_table(dir.path(), 1, 15, 5);  // row groups [0, 4], [5, 9], [10, 14]
  Runtime runtime;
  auto x_is_5 = dk::equal(dk::column("x"), dk::literal(std::make_shared<arrow::Int32Scalar>(5)));
  struct Case {
    ReaderBackend backend;
    bool exact;
    std::uint64_t rows, skipped;
  };
  // For x = 5 the native reader skips groups [0, 4] and [10, 14]. With the exact filter one row of
  // the middle group is left, without it all five. The library reader skips nothing here and
  // returns all 15 rows.
  for (const auto& c : {Case{ReaderBackend::NativeAsync, true, 1, 2}, Case{ReaderBackend::NativeAsync, false, 5, 2},
                        Case{ReaderBackend::OfficialKernel, false, 15, 0}}) {
    auto scan = DeltaScanExecution::create(plan(dir.path(), opts(c.backend, {}, 3, 2), 1, x_is_5, c.exact), runtime.get());
    ASSERT_TRUE(scan.has_value());
    auto got = drain(**scan, 1);
    ASSERT_FALSE(got.error.has_value()) << got.error->display();
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ((*scan)->metrics()->row_groups_skipped.get(), c.skipped);
  }
}

TEST(ScanExecution, NaNRowsAreNeverDroppedByAFloatingPointPredicate) {
  // The engine ranks NaN above every number, Arrow compute does not: x > 5 must keep the NaN row,
  // and the row group holding it (bounds [1, 1] without the NaN) must not be skipped.
  TempDir dir;
  arrow::DoubleBuilder b;
  ASSERT_TRUE(b.AppendValues({1.0, std::numeric_limits<double>::quiet_NaN(), 10.0}).ok());
  // Groups of two rows give [1.0, NaN] and [10.0], which puts the NaN next to a value that fails
  // the predicate.
  write_delta_table(dir.path(), "double", {*b.Finish()}, 2);
  Runtime runtime;
  auto x_gt_5 = dk::greater_than(dk::column("x"), dk::literal(std::make_shared<arrow::DoubleScalar>(5.0)));
  auto scan = DeltaScanExecution::create(plan(dir.path(), opts(ReaderBackend::NativeAsync, {}, 3, 2), 1, x_gt_5, true), runtime.get());
  ASSERT_TRUE(scan.has_value());
  auto got = drain(**scan, 1);
  ASSERT_FALSE(got.error.has_value()) << got.error->display();
  // All three rows are expected, 1.0 among them, although exact is set: for this floating-point
  // predicate the reader drops no rows itself.
  EXPECT_EQ(got.rows, 3u);
  EXPECT_EQ((*scan)->metrics()->row_groups_skipped.get(), 0u);
}

TEST(ScanExecution, ExactPredicateAndDeletionVectorTogetherKeepExactlyTheLiveMatchingRows) {
  // The row filter leaves gaps in the original positions; deleted rows are still found by position.
  Runtime runtime;
  const auto table = kTables / "delta-rs/table-with-dv-small";
  // The reference result: the other reader with no predicate, so only deleted rows are missing.
  // The values above 3 are then picked out in the test itself.
  auto all = DeltaScanExecution::create(plan(table, opts(ReaderBackend::OfficialKernel, {}, 3, 2), 1), runtime.get());
  auto live = drain(**all, 1);
  ASSERT_FALSE(live.error.has_value());
  std::multiset<std::int32_t> want;
  for (auto v : live.values) {
    if (v > 3) want.insert(v);
  }
  // These two checks keep the comparison meaningful: the predicate must keep some live rows and
  // drop others.
  ASSERT_FALSE(want.empty());
  ASSERT_LT(want.size(), live.values.size());
  auto gt3 = dk::greater_than(dk::column("value"), dk::literal(std::make_shared<arrow::Int32Scalar>(3)));
  // Sizes of 1, 3 and 100 place the batch boundaries differently, and a row's original position
  // must not depend on them. The loop pulls by hand because drain() always asks for batches of 7.
  for (std::uint64_t batch : {1, 3, 100}) {
    auto scan = DeltaScanExecution::create(plan(table, opts(ReaderBackend::NativeAsync, {}, 3, 2), 1, gt3, true), runtime.get());
    auto stream = (*scan)->execute(0, batch);
    ASSERT_TRUE(stream.has_value());
    std::multiset<std::int32_t> got;
    while (true) {
      auto item = (*stream)->next();
      ASSERT_TRUE(item.has_value()) << item.error().display();
      if (!*item) break;
      auto x = std::static_pointer_cast<arrow::Int32Array>((*item)->column(0));
      for (std::int64_t i = 0; i < x->length(); ++i) got.insert(x->Value(i));
    }
    EXPECT_EQ(got, want) << "batch size " << batch;
    // Shows that the deletion vector did remove rows in this run, so the match is not due to the
    // predicate alone.
    EXPECT_GT((*scan)->metrics()->snapshot().deletion_vector_rows_deleted, 0u);
  }
}

TEST(ScanExecution, DeletionVectorFileWithoutBatchesIsNoError) {
  Runtime runtime;
  // Every row group of the file is ruled out, so its deletion vector never meets a row.
  auto none = dk::greater_than(dk::column("value"), dk::literal(std::make_shared<arrow::Int32Scalar>(1'000'000)));
  auto scan = DeltaScanExecution::create(
      plan(kTables / "delta-rs/table-with-dv-small", opts(ReaderBackend::NativeAsync, {}, 3, 2), 1, none, true), runtime.get());
  ASSERT_TRUE(scan.has_value());
  auto got = drain(**scan, 1);
  ASSERT_FALSE(got.error.has_value()) << got.error->display();
  EXPECT_EQ(got.rows, 0u);
  auto m = (*scan)->metrics()->snapshot();
  // The payload is still loaded and the file still counts as completed, even though no row comes
  // out.
  EXPECT_EQ(m.deletion_vector_payloads_loaded, 1u);
  EXPECT_EQ(m.files_completed, 1u);
}

TEST(ScanExecution, ExactPredicateWithDeletionVectorsOnTheLibraryReaderIsRefused) {
  Runtime runtime;
  auto pred = dk::greater_than(dk::column("value"), dk::literal(std::make_shared<arrow::Int32Scalar>(0)));
  // Exact filter, deletion vectors and library reader together. The tests above use the same table
  // with an exact filter on the native reader, where it is accepted.
  auto spec = plan(kTables / "delta-rs/table-with-dv-small", opts(ReaderBackend::OfficialKernel, {}, 3, 2), 1, pred, true);
  auto scan = DeltaScanExecution::create(std::move(spec), runtime.get());
  // create() accepts the spec; the refusal comes from execute().
  ASSERT_TRUE(scan.has_value());
  // Both are the engine's execution errors, with their texts as they are (no CoreError around them).
  auto stream = (*scan)->execute(0, 10);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().core_error(), nullptr);
  EXPECT_EQ(stream.error().display(),
            "Delta scan cannot drop an exact physical predicate for deletion-vector file tasks on a backend without original "
            "row-index accounting");
  // The plan has one partition, so 0 is the only valid number and 1 is the first beyond it.
  auto out_of_range = (*scan)->execute(1, 10);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().core_error(), nullptr);
  EXPECT_EQ(out_of_range.error().display(), "Delta scan execution partition 1 is out of range for 1 planned partitions");
}

}  // namespace
}  // namespace quorvel::query_engine

namespace quorvel::query_engine {
namespace {

// A reader that throws: what no damaged file could make the library reader do yet, a job on the
// blocking pool must survive as its partition's error, not end the process.
class ThrowingReader final : public FileReader {
 public:
  // Throws where a failure would normally be returned as an unexpected value, so the caller has to
  // catch it and turn it into an error.
  std::expected<std::unique_ptr<KernelFileStream>, report::CoreError> open_file_task(const FileTask&, const delta::ScanStateHandles&,
                                                                                  std::uint64_t, bool) const override {
    throw std::runtime_error("boom");
  }
};

// Calls the partition job directly, with a channel made by the test, so no DeltaScanExecution
// takes part.
TEST(ScanExecution, AnExceptionInTheLibraryReaderFailsItsPartitionNamingTheFile) {
  auto channel = std::make_shared<ScanChannel>(1);
  auto metrics = std::make_shared<DeltaScanMetrics>();
  FileTask task;
  task.source_name = "s";
  task.table_uri = "/t";
  // The version and path are set to recognisable values because the error must carry both back.
  task.snapshot_version = 3;
  task.path = "part-7.parquet";
  KernelPartitionArgs args{{task}, {}, metrics, channel, {}, std::make_shared<SyncReadLimiter>(DeltaProviderScanExecutionOptions{}, 1),
                           0, std::make_shared<ThrowingReader>(), std::make_shared<StopState>()};
  // args is captured by reference and moved from inside the thread, so it has to stay alive until
  // the join.
  std::thread job([&] { run_kernel_partition_blocking(std::move(args)); });
  auto item = channel->receive();
  // The outer value says that a message arrived, the inner one whether it is a batch or an error.
  // Here a message must arrive and it must be an error.
  ASSERT_TRUE(item.has_value() && !item->has_value());
  const auto* read = item->error().get_if<report::CoreError::DeltaScanFileRead>();
  ASSERT_NE(read, nullptr) << item->error().display();
  EXPECT_EQ(read->path, "part-7.parquet");
  EXPECT_EQ(read->snapshot_version, 3u);
  EXPECT_NE(item->error().display().find("unexpected failure: boom"), std::string::npos) << item->error().display();
  EXPECT_FALSE(channel->receive().has_value());  // the channel is finished: the consumer is released
  job.join();
}

}  // namespace
}  // namespace quorvel::query_engine
