#pragma once
// Deleted row positions of one data file, asked for batch by batch: sequentially (a reader that
// sees every row of the file in order) or by original row index (a reader that skips row groups
// or rows). The two ways exclude each other within one file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/core_error.hpp"
#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/object_store.hpp"

namespace quorvel::delta {

// Names of the data file whose deletion vector is being used; labels errors only.
struct ScanFileLabels {
  std::string source_name;
  std::string table_uri;
  std::string path;
  std::uint64_t snapshot_version = 0;
};

// One per reader context; read-only once built and shared by every file read through it.
struct DeletionVectorContext {
  std::string source_name;
  std::string table_uri;
  std::shared_ptr<const kernel::Engine> engine;
  std::uint64_t snapshot_version = 0;

  static std::expected<std::shared_ptr<const DeletionVectorContext>, report::CoreError> create(
      std::string source_name, std::string table_uri, const std::map<std::string, std::string>& storage_options,
      std::uint64_t snapshot_version);
};

enum class DeletionVectorAccessMode : std::uint8_t { Fresh, Sequential, OriginalRowIndex };

class DeletionVectorSelection {
 public:
  explicit DeletionVectorSelection(std::vector<std::uint64_t> deleted);

  // Sequential consumption: the next `rows` positions of the file.
  std::expected<std::vector<bool>, report::CoreError> next_batch_mask(std::size_t rows, const ScanFileLabels& labels);
  // Lookup by original row index: one flag per given position (true keeps the row).
  std::expected<std::vector<bool>, report::CoreError> mask_for_row_indexes(const std::vector<std::uint64_t>& rows,
                                                                           const ScanFileLabels& labels);
  // The same two ways, answering with the batch offsets of the deleted rows (ascending), which is
  // cheaper when few rows are deleted. deleted_in_rows asks about the consecutive positions
  // [first, first + count).
  std::expected<std::vector<std::uint32_t>, report::CoreError> next_batch_deletions(std::size_t rows,
                                                                                    const ScanFileLabels& labels);
  std::expected<std::vector<std::uint32_t>, report::CoreError> deleted_in_rows(std::uint64_t first, std::uint64_t count,
                                                                               const ScanFileLabels& labels);
  // Closes the selection; sequential (or untouched) selections must have covered every deleted row.
  std::expected<void, report::CoreError> finish(const ScanFileLabels& labels);

  std::expected<void, report::CoreError> enter(DeletionVectorAccessMode mode, const ScanFileLabels& labels);
  DeletionVectorAccessMode mode() const noexcept { return mode_; }
  const std::vector<std::uint64_t>& deleted() const noexcept { return deleted_; }

 private:
  std::vector<std::uint64_t> deleted_;
  std::uint64_t next_row_ = 0;
  std::optional<std::size_t> cursor_ = 0;
  std::optional<std::uint64_t> last_row_;
  bool completed_ = false;
  DeletionVectorAccessMode mode_ = DeletionVectorAccessMode::Fresh;
};

// None for a file without a deletion vector; otherwise its deleted positions, sorted and distinct.
std::expected<std::optional<DeletionVectorSelection>, report::CoreError> load_deletion_vector_selection(
    const DeletionVectorContext& context, const std::string& path,
    const std::optional<kernel::DeletionVectorDescriptor>& descriptor);

// The error of one file's deletion vector, labelled with the file.
report::CoreError deletion_vector_error(const ScanFileLabels& labels, report::DeletionVectorPhase phase,
                                        report::ErrorSource cause);

}  // namespace quorvel::delta
