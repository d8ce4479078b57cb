/*
 * Checks how the files of one scan are split into partitions, by estimated bytes or by file count,
 * with files kept in their given order. The helpers build kernel scan files named f1, f2 and so
 * on, and reduce a plan to its lists of paths, so one comparison covers both grouping and order.
 * Further tests pin down the estimates a plan carries when a size or record count is absent, and
 * the inputs that must be refused.
 */
#include <gtest/gtest.h>

#include "query_engine/planning/file_task_partition.hpp"
#include "table_formats/delta/kernel/scan.hpp"

namespace quorvel::query_engine {
namespace {

const ScanIdentity kId{"src", "/t", 7};

std::vector<delta::kernel::ScanFile> files(std::vector<std::int64_t> sizes) {
  std::vector<delta::kernel::ScanFile> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    delta::kernel::ScanFile f;
    f.path = "f" + std::to_string(i + 1);
    f.size = sizes[i];
    f.num_records = 10;
    out.push_back(f);
  }
  return out;
}

std::vector<std::vector<std::string>> paths(const FileTaskPlan& plan) {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : plan.partitions) {
    out.emplace_back();
    for (const auto& t : p.tasks) out.back().push_back(t.path);
  }
  return out;
}

TEST(FileTaskPartition, GroupsByEstimatedBytesInOrder) {
  struct Case {
    std::vector<std::int64_t> sizes;
    std::uint64_t target;
    std::vector<std::vector<std::string>> want;
  };
  // The partition count may fall short of the target: sizes 1000, 1, 1, 1 with target 4 give two
  // groups, because the large first file fills one alone and the small ones share the next.
  const std::vector<Case> cases = {
      {{100, 100, 100, 100, 100}, 2, {{"f1", "f2"}, {"f3", "f4", "f5"}}},
      {{1000, 1, 1, 1}, 4, {{"f1"}, {"f2", "f3", "f4"}}},
      {{5}, 8, {{"f1"}}},
      {{0, 0, 0, 0, 0}, 2, {{"f1", "f2", "f3"}, {"f4", "f5"}}},  // all zero: by file count
  };
  for (const auto& c : cases) {
    auto plan = partition_file_tasks(kId, files(c.sizes), c.target);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(paths(*plan), c.want);
    EXPECT_TRUE(plan->scan_metadata_exhausted);
  }
  auto plan = partition_file_tasks(kId, files({100, 100, 100, 100, 100}), 2);
  EXPECT_EQ(plan->partitions[0].estimated_bytes, 200u);
  EXPECT_EQ(plan->partitions[1].estimated_bytes, 300u);
  // Five files of 10 records each, as files() sets them.
  EXPECT_EQ(plan->estimated_rows, 50u);
}

TEST(FileTaskPartition, FileCountGroupingWithAMissingSize) {
  std::vector<FileTask> tasks;
  for (int i = 0; i < 10; ++i) {
    FileTask t;
    t.path = "f" + std::to_string(i + 1);
    // Index 7 is f8, the only task left without a size.
    if (i != 7) t.size_bytes = 5;
    tasks.push_back(t);
  }
  auto parts = group_by_file_count(std::move(tasks), 4);
  ASSERT_TRUE(parts.has_value());
  std::vector<std::size_t> counts;
  for (const auto& p : *parts) counts.push_back(p.tasks.size());
  // 10 files over 4 partitions give 2 each with 2 left over, and the first two partitions take one
  // more each.
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 3, 2, 2}));
  EXPECT_EQ((*parts)[0].estimated_bytes, 15u);
  EXPECT_FALSE((*parts)[2].estimated_bytes.has_value());  // holds f8, which has no size
  EXPECT_EQ((*parts)[3].estimated_bytes, 10u);
}

TEST(FileTaskPartition, EmptyScanAndFailures) {
  auto empty = partition_file_tasks(kId, files({}), 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->partitions.empty());
  // With no files the total is a known 0, not an absent estimate.
  EXPECT_EQ(empty->estimated_bytes, 0u);

  auto zero = partition_file_tasks(kId, files({1}), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().display().find("target_partitions must be greater than zero"), std::string::npos);

  auto negative = partition_file_tasks(kId, files({-1}), 2);
  ASSERT_FALSE(negative.has_value());
  const auto* planning = negative.error().get_if<report::CoreError::DeltaScanFileTaskPlanning>();
  ASSERT_NE(planning, nullptr);
  EXPECT_EQ(planning->reason, "kernel scan file size must be non-negative, got -1");
  EXPECT_EQ(planning->path, "f1");

  auto stats_missing = files({1, 2});
  // One file without a record count makes the row estimate of the whole plan unknown; the 10 known
  // rows are not reported as a partial total.
  stats_missing[1].num_records.reset();
  auto plan = partition_file_tasks(kId, stats_missing, 2);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->estimated_rows.has_value());
}

}  // namespace
}  // namespace quorvel::query_engine
