#pragma once
// A scan's work list: one FileTask per data file the Delta scan selects, grouped into at most the
// partition target of scan partitions. Each scan partition becomes one read task that reads its
// files in the order given here.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/core_error.hpp"
#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/expression.hpp"

namespace quorvel::delta::kernel {
class Scan;
struct ScanFile;
}  // namespace quorvel::delta::kernel

namespace quorvel::query_engine {

struct FileStats {
  std::optional<std::uint64_t> num_records;
};

struct FileTask {
  std::string source_name;
  std::string table_uri;
  std::uint64_t snapshot_version = 0;
  std::string path;  // as the log records it
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::int64_t> modification_time;
  std::optional<FileStats> stats;
  std::optional<std::uint64_t> estimated_rows;
  // Partition column name -> value text (null: absent), ordered by name.
  std::map<std::string, std::optional<std::string>> partition_values;
  std::optional<delta::kernel::DeletionVectorDescriptor> deletion_vector;
  delta::kernel::ExprPtr transform;  // physical -> logical; null when they are the same
};

struct FileTaskPartition {
  std::optional<std::uint64_t> estimated_bytes;
  std::optional<std::uint64_t> estimated_rows;
  std::vector<FileTask> tasks;  // reading order; never empty in a plan
};

struct ScanIdentity {
  std::string source_name;
  std::string table_uri;
  std::uint64_t snapshot_version = 0;
};

struct FileTaskPlan {
  std::string source_name;
  std::string table_uri;
  std::uint64_t snapshot_version = 0;
  std::vector<FileTaskPartition> partitions;  // empty when the scan selects no file
  std::optional<std::uint64_t> estimated_bytes;
  std::optional<std::uint64_t> estimated_rows;
  bool scan_metadata_exhausted = false;

  std::uint64_t file_count() const;
};

// Reads the scan's files and groups them into at most `target_partitions` partitions.
std::expected<FileTaskPlan, report::CoreError> partition_file_tasks(const ScanIdentity& identity,
                                                                    const delta::kernel::Scan& scan,
                                                                    std::uint64_t target_partitions);

// The same from a file list already read (tests, callers that filtered the list themselves).
std::expected<FileTaskPlan, report::CoreError> partition_file_tasks(const ScanIdentity& identity,
                                                                    const std::vector<delta::kernel::ScanFile>& files,
                                                                    std::uint64_t target_partitions);

std::expected<FileTask, report::CoreError> file_task_from_scan_file(const delta::kernel::ScanFile& file,
                                                                    const ScanIdentity& identity);

// Groupings; failures are reasons (the caller wraps them).
std::expected<std::vector<FileTaskPartition>, std::string> group_by_estimated_bytes(std::vector<FileTask> tasks,
                                                                                    std::uint64_t target);
std::expected<std::vector<FileTaskPartition>, std::string> group_by_file_count(std::vector<FileTask> tasks,
                                                                               std::uint64_t target);
// The partition of `tasks` with their summed estimates.
std::expected<FileTaskPartition, std::string> make_file_task_partition(std::vector<FileTask> tasks);

}  // namespace quorvel::query_engine
