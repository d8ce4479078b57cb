/*
 * Turns the files a scan selects into tasks and cuts that list into consecutive groups, keeping
 * its order. Each file is copied into a task stamped with the scan's identity, then the tasks are
 * grouped by bytes when the total size is known and above zero, and by file count otherwise. The
 * grouping functions take the tasks by value and move them along, so totals are read before the
 * move. They fail with plain reasons, which the planner wraps with the identity of the scan.
 */
#include "query_engine/planning/file_task_partition.hpp"

#include <algorithm>
#include <limits>

#include "table_formats/delta/kernel/scan.hpp"

namespace quorvel::query_engine {
namespace {

using report::CoreError;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sum of an optional field over tasks: absent as soon as one task lacks it.
template <class Get>
std::expected<std::optional<std::uint64_t>, std::string> sum_optional(const std::vector<FileTask>& tasks, Get get,
                                                                      const char* quantity) {
  // An empty list sums to 0, not to absent. Sizes 5, none and 7 give absent, because a partial sum
  // would pass for the true total.
  std::uint64_t total = 0;
  for (const auto& t : tasks) {
    const std::optional<std::uint64_t> v = get(t);
    if (!v) return std::optional<std::uint64_t>();
    if (__builtin_add_overflow(total, *v, &total)) return std::unexpected(std::string(quantity) + " overflowed u64");
  }
  return std::optional<std::uint64_t>(total);
}

std::unexpected<CoreError> partition_error(const ScanIdentity& id, std::string reason) {
  return std::unexpected(CoreError(CoreError::DeltaScanFileTaskPartitionPlanning{id.source_name, id.table_uri,
                                                                                 id.snapshot_version, std::move(reason)}));
}

}  // namespace

std::uint64_t FileTaskPlan::file_count() const {
  std::uint64_t n = 0;
  for (const auto& p : partitions) n += p.tasks.size();
  return n;
}

std::expected<FileTaskPartition, std::string> make_file_task_partition(std::vector<FileTask> tasks) {
  auto bytes = sum_optional(tasks, [](const FileTask& t) { return t.size_bytes; }, "estimated bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto rows = sum_optional(tasks, [](const FileTask& t) { return t.estimated_rows; }, "estimated rows");
  if (!rows) return std::unexpected(rows.error());
  return FileTaskPartition{*bytes, *rows, std::move(tasks)};
}

std::expected<std::vector<FileTaskPartition>, std::string> group_by_estimated_bytes(std::vector<FileTask> tasks,
                                                                                    std::uint64_t target) {
  // No more groups than files, so no partition is empty: 3 files with a target of 8 give at most 3
  // groups.
  const std::uint64_t p = std::min<std::uint64_t>(tasks.size(), target);
  std::uint64_t total = 0;
  for (const auto& t : tasks) {
    if (!t.size_bytes) return std::unexpected(std::string("known-size grouping requires every file task to have estimated bytes"));
    if (__builtin_add_overflow(total, *t.size_bytes, &total)) return std::unexpected(std::string("estimated bytes overflowed u64"));
  }
  std::vector<FileTaskPartition> out;
  if (p == 0) return out;
  // The share is rounded up without adding to the total first, which could overflow. Sizes 60, 50,
  // 40 and 30 with a target of 2 total 180, so the share is 90: the 50 would bring the first group
  // to 110 and starts a second one, which then takes everything left, 120 bytes.
  const std::uint64_t per = total / p + (total % p != 0 ? 1 : 0);
  std::vector<FileTask> open;
  std::uint64_t sum = 0;
  for (auto& t : tasks) {
    const std::uint64_t b = *t.size_bytes;
    std::uint64_t next = 0;
    if (__builtin_add_overflow(sum, b, &next)) next = kMax;
    // A group must hold a file before it can close, so a single file above the share gets a group
    // without leaving an empty one before it. Another group must also still be allowed, so the
    // last one takes the rest. Fewer groups than p can result: sizes 1, 1 and 100 with a target of
    // 3 give two.
    if (!open.empty() && out.size() + 1 < p && next > per) {
      auto part = make_file_task_partition(std::move(open));
      if (!part) return std::unexpected(part.error());
      out.push_back(std::move(*part));
      // A moved-from vector has unspecified content, so it is cleared before it is filled again.
      open.clear();
      sum = 0;
    }
    if (__builtin_add_overflow(sum, b, &sum)) return std::unexpected(std::string("partition estimated bytes overflowed u64"));
    open.push_back(std::move(t));
  }
  if (!open.empty()) {
    auto part = make_file_task_partition(std::move(open));
    if (!part) return std::unexpected(part.error());
    out.push_back(std::move(*part));
  }
  return out;
}

std::expected<std::vector<FileTaskPartition>, std::string> group_by_file_count(std::vector<FileTask> tasks,
                                                                               std::uint64_t target) {
  const std::uint64_t p = std::min<std::uint64_t>(tasks.size(), target);
  std::vector<FileTaskPartition> out;
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < p; ++i) {
    const std::uint64_t left = tasks.size() - next;
    // The files left are divided by the groups left, rounded up, so group sizes differ by one at
    // most: 7 files in 3 groups give 3, 2 and 2.
    const std::uint64_t k = left / (p - i) + (left % (p - i) != 0 ? 1 : 0);
    if (k > left || k == 0) return std::unexpected(std::string("file-count grouping exhausted file tasks unexpectedly"));
    std::vector<FileTask> group(std::make_move_iterator(tasks.begin() + next),
                                std::make_move_iterator(tasks.begin() + next + k));
    next += k;
    auto part = make_file_task_partition(std::move(group));
    if (!part) return std::unexpected(part.error());
    out.push_back(std::move(*part));
  }
  return out;
}

std::expected<FileTask, CoreError> file_task_from_scan_file(const delta::kernel::ScanFile& file,
                                                            const ScanIdentity& identity) {
  // The cast below would turn -1 into 18446744073709551615 bytes and upset the grouping.
  if (file.size < 0) {
    return std::unexpected(CoreError(CoreError::DeltaScanFileTaskPlanning{
        identity.source_name, identity.table_uri, identity.snapshot_version, file.path,
        "kernel scan file size must be non-negative, got " + std::to_string(file.size)}));
  }
  FileTask t;
  t.source_name = identity.source_name;
  t.table_uri = identity.table_uri;
  t.snapshot_version = identity.snapshot_version;
  t.path = file.path;
  t.size_bytes = static_cast<std::uint64_t>(file.size);
  t.modification_time = file.modification_time;
  // Without a record count the estimate stays absent, and with it the row totals of the partition
  // and the plan.
  if (file.num_records) {
    t.stats = FileStats{file.num_records};
    t.estimated_rows = file.num_records;
  }
  t.partition_values.insert(file.partition_values.begin(), file.partition_values.end());
  t.deletion_vector = file.deletion_vector;
  t.transform = file.transform;
  return t;
}

std::expected<FileTaskPlan, CoreError> partition_file_tasks(const ScanIdentity& identity,
                                                            const std::vector<delta::kernel::ScanFile>& files,
                                                            std::uint64_t target_partitions) {
  if (target_partitions == 0) return partition_error(identity, "target_partitions must be greater than zero");
  std::vector<FileTask> tasks;
  tasks.reserve(files.size());
  for (const auto& f : files) {
    auto t = file_task_from_scan_file(f, identity);
    // One bad file fails the whole plan, since a task list without it would silently miss rows.
    if (!t) return std::unexpected(std::move(t.error()));
    tasks.push_back(std::move(*t));
  }
  for (const auto& t : tasks) {
    if (t.source_name != identity.source_name) {
      return partition_error(identity, "file task `" + t.path + "` belongs to source `" + t.source_name + "`, not `" + identity.source_name + "`");
    }
    if (t.table_uri != identity.table_uri) {
      return partition_error(identity, "file task `" + t.path + "` belongs to table URI `" + t.table_uri + "`, not `" + identity.table_uri + "`");
    }
    if (t.snapshot_version != identity.snapshot_version) {
      return partition_error(identity, "file task `" + t.path + "` belongs to snapshot version " + std::to_string(t.snapshot_version) +
                                           ", not " + std::to_string(identity.snapshot_version));
    }
  }
  FileTaskPlan plan{identity.source_name, identity.table_uri, identity.snapshot_version, {}, {}, {}, true};
  auto bytes = sum_optional(tasks, [](const FileTask& t) { return t.size_bytes; }, "estimated bytes");
  if (!bytes) return partition_error(identity, bytes.error());
  auto rows = sum_optional(tasks, [](const FileTask& t) { return t.estimated_rows; }, "estimated rows");
  if (!rows) return partition_error(identity, rows.error());
  plan.estimated_bytes = *bytes;
  plan.estimated_rows = *rows;
  // The estimates are 0 here, not absent, and the list of partitions stays empty.
  if (tasks.empty()) return plan;
  // With a total of 0 the byte share would be 0 and no group would ever exceed it, so all files
  // would land in one partition; counting files spreads them.
  auto grouped = (*bytes && **bytes > 0) ? group_by_estimated_bytes(std::move(tasks), target_partitions)
                                         : group_by_file_count(std::move(tasks), target_partitions);
  if (!grouped) return partition_error(identity, grouped.error());
  plan.partitions = std::move(*grouped);
  return plan;
}

std::expected<FileTaskPlan, CoreError> partition_file_tasks(const ScanIdentity& identity,
                                                            const delta::kernel::Scan& scan,
                                                            std::uint64_t target_partitions) {
  // Checked before the scan's files are listed, so a bad target fails without that work.
  if (target_partitions == 0) return partition_error(identity, "target_partitions must be greater than zero");
  auto files = scan.scan_files();
  if (!files) {
    return std::unexpected(CoreError(CoreError::DeltaScanMetadataExpansion{
        identity.source_name, identity.table_uri, identity.snapshot_version, report::ErrorSource(files.error().message)}));
  }
  return partition_file_tasks(identity, *files, target_partitions);
}

}  // namespace quorvel::query_engine
