// Its own process, so that no earlier test has registered Arrow's compute functions: registering
// re-fills the function registry, and a partition task that filters deleted rows on another
// thread meanwhile failed with "No function registered with name: filter".
#include <gtest/gtest.h>

#include <arrow/compute/registry.h>
#include <arrow/compute/type_fwd.h>
#include <arrow/record_batch.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "query_engine/execution/delta_scan.hpp"
#include "table_formats/delta/kernel/expression.hpp"
#include "table_formats/delta/kernel/scan.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"

namespace quorvel::query_engine {
namespace {

namespace dk = delta::kernel;

// Lookups of "filter" on four threads that fail while `during` runs.
long failed_lookups_during(const std::function<void()>& during) {
  std::atomic<bool> done{false};
  std::atomic<long> misses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        if (!arrow::compute::GetFunctionRegistry()->GetFunction("filter").ok()) ++misses;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  during();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  for (auto& t : threads) t.join();
  return misses;
}

TEST(ComputeInit, RegisteredBeforeAScanRunsItsPartitions) {
  const auto table = std::filesystem::path(QV_SHARED_DIR) / "delta-tables" / "delta-rs" / "table-with-dv-small";
  auto root = dk::parse_table_location(table.string());
  ASSERT_TRUE(root.has_value());
  auto engine = dk::Engine::create(*root);
  auto snapshot = dk::Snapshot::load(*engine, std::nullopt);
  ASSERT_TRUE(snapshot.has_value());
  auto scan = dk::ScanBuilder(*snapshot).build();
  ASSERT_TRUE(scan.has_value());
  ScanIdentity id{"src", table.string(), (*snapshot)->version()};
  auto plan = partition_file_tasks(id, **scan, 1);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->partitions.at(0).tasks.at(0).deletion_vector.has_value());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  asio::thread_pool blocking(1);
  {
    auto execution = DeltaScanExecution::create(
        DeltaScanSpec{id, {}, DeltaScanSpec::handles_of(**scan), false, std::move(*plan), DeltaProviderScanExecutionOptions{}, {}},
        ScanRuntime{io.get_executor(), blocking.get_executor()});
    ASSERT_TRUE(execution.has_value());
    // Registered by now: a later first use anywhere (here, the transform's) must not re-fill the
    // registry under the partition tasks.
    EXPECT_EQ(failed_lookups_during([] { dk::ensure_compute(); }), 0);
    // Nor may a partition that starts while others already filter rows.
    EXPECT_EQ(failed_lookups_during([&] { ASSERT_TRUE((*execution)->execute(0, 1024).has_value()); }), 0);
    auto stream = (*execution)->execute(0, 1024);
    ASSERT_TRUE(stream.has_value());
    std::uint64_t rows = 0;
    while (true) {
      auto item = (*stream)->next();
      ASSERT_TRUE(item.has_value()) << item.error().display();
      if (!*item) break;
      rows += static_cast<std::uint64_t>((*item)->num_rows());
    }
    EXPECT_EQ(rows, 8u);  // the file's ten rows less the two its deletion vector removes
  }
  work.reset();
  worker.join();
  blocking.join();
}

}  // namespace
}  // namespace quorvel::query_engine
