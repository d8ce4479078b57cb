#include "table_formats/delta/deletion_vector/selection.hpp"

#include <algorithm>

#include "table_formats/delta/kernel/deletion_vector.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace quorvel::delta {
namespace {

using report::CoreError;
using report::DeletionVectorPhase;
using report::ErrorSource;

std::unexpected<CoreError> fail(const ScanFileLabels& labels, DeletionVectorPhase phase, std::string message) {
  return std::unexpected(deletion_vector_error(labels, phase, ErrorSource(std::move(message))));
}

ErrorSource kernel_cause(const kernel::Error& e) { return ErrorSource(e.message); }

}  // namespace

CoreError deletion_vector_error(const ScanFileLabels& labels, DeletionVectorPhase phase, ErrorSource cause) {
  return report::delta_scan_deletion_vector_error(
      report::DeletionVectorFileContext{labels.source_name, labels.table_uri, labels.snapshot_version, labels.path, phase},
      std::move(cause));
}

std::expected<std::shared_ptr<const DeletionVectorContext>, CoreError> DeletionVectorContext::create(
    std::string source_name, std::string table_uri, const std::map<std::string, std::string>& storage_options,
    std::uint64_t snapshot_version) {
  ScanFileLabels labels{source_name, table_uri, "<table-root>", snapshot_version};
  auto root = kernel::parse_table_location(table_uri);
  if (!root) return std::unexpected(deletion_vector_error(labels, DeletionVectorPhase::TableUriParsing, kernel_cause(root.error())));
  auto engine = kernel::Engine::create(*root, storage_options);
  if (!engine) {
    return std::unexpected(
        deletion_vector_error(labels, DeletionVectorPhase::ObjectStoreEngineConstruction, kernel_cause(engine.error())));
  }
  auto out = std::make_shared<DeletionVectorContext>();
  out->source_name = std::move(source_name);
  out->table_uri = std::move(table_uri);
  out->engine = std::move(*engine);
  out->snapshot_version = snapshot_version;
  return out;
}

std::expected<std::optional<DeletionVectorSelection>, CoreError> load_deletion_vector_selection(
    const DeletionVectorContext& context, const std::string& path,
    const std::optional<kernel::DeletionVectorDescriptor>& descriptor) {
  if (!descriptor) return std::optional<DeletionVectorSelection>();
  ScanFileLabels labels{context.source_name, context.table_uri, path, context.snapshot_version};
  auto positions = kernel::read_deletion_vector(*context.engine, *descriptor);
  if (!positions) return std::unexpected(deletion_vector_error(labels, DeletionVectorPhase::PayloadRead, kernel_cause(positions.error())));
  return std::optional<DeletionVectorSelection>(DeletionVectorSelection(std::move(*positions)));
}

DeletionVectorSelection::DeletionVectorSelection(std::vector<std::uint64_t> deleted) : deleted_(std::move(deleted)) {
  std::sort(deleted_.begin(), deleted_.end());
  deleted_.erase(std::unique(deleted_.begin(), deleted_.end()), deleted_.end());
  deleted_.shrink_to_fit();
}

std::expected<void, CoreError> DeletionVectorSelection::enter(DeletionVectorAccessMode mode, const ScanFileLabels& labels) {
  const bool sequential = mode == DeletionVectorAccessMode::Sequential;
  if (completed_) {
    return fail(labels, DeletionVectorPhase::SelectionVectorExhaustion,
                sequential ? "deletion-vector selection was consumed after file completion"
                           : "deletion-vector selection was queried after file completion");
  }
  if (mode_ != DeletionVectorAccessMode::Fresh && mode_ != mode) {
    return fail(labels, DeletionVectorPhase::SelectionVectorExhaustion,
                sequential ? "cannot consume deletion-vector selection sequentially after original row-index lookup"
                           : "cannot query deletion-vector selection by original row index after sequential consumption");
  }
  mode_ = mode;
  return {};
}

std::expected<std::vector<std::uint32_t>, CoreError> DeletionVectorSelection::next_batch_deletions(std::size_t rows,
                                                                                                   const ScanFileLabels& labels) {
  if (auto ok = enter(DeletionVectorAccessMode::Sequential, labels); !ok) return std::unexpected(std::move(ok.error()));
  const std::uint64_t start = next_row_;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, static_cast<std::uint64_t>(rows), &end)) {
    return fail(labels, DeletionVectorPhase::SelectionVectorLengthMismatch, "selection-vector batch length overflow");
  }
  std::vector<std::uint32_t> out;
  auto first = std::lower_bound(deleted_.begin(), deleted_.end(), start);
  auto last = std::lower_bound(first, deleted_.end(), end);
  out.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) out.push_back(static_cast<std::uint32_t>(*it - start));
  next_row_ = end;
  return out;
}

std::expected<std::vector<bool>, CoreError> DeletionVectorSelection::next_batch_mask(std::size_t rows,
                                                                                     const ScanFileLabels& labels) {
  auto deleted = next_batch_deletions(rows, labels);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  std::vector<bool> mask(rows, true);
  for (auto offset : *deleted) mask[offset] = false;
  return mask;
}

std::expected<std::vector<std::uint32_t>, CoreError> DeletionVectorSelection::deleted_in_rows(std::uint64_t first,
                                                                                              std::uint64_t count,
                                                                                              const ScanFileLabels& labels) {
  if (auto ok = enter(DeletionVectorAccessMode::OriginalRowIndex, labels); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::uint32_t> out;
  if (count == 0) return out;
  // A run that starts below the last position asked goes back: lookups no longer follow a cursor.
  if (cursor_ && last_row_ && first < *last_row_) {
    cursor_.reset();
    last_row_.reset();
  }
  auto from = std::lower_bound(deleted_.begin(), deleted_.end(), first);
  auto to = std::lower_bound(from, deleted_.end(), first + count);
  out.reserve(static_cast<std::size_t>(to - from));
  for (auto it = from; it != to; ++it) out.push_back(static_cast<std::uint32_t>(*it - first));
  if (cursor_) {
    cursor_ = static_cast<std::size_t>(from - deleted_.begin());
    last_row_ = first + count - 1;
  }
  return out;
}

std::expected<std::vector<bool>, CoreError> DeletionVectorSelection::mask_for_row_indexes(
    const std::vector<std::uint64_t>& rows, const ScanFileLabels& labels) {
  if (auto ok = enter(DeletionVectorAccessMode::OriginalRowIndex, labels); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<bool> mask(rows.size(), true);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t r = rows[i];
    if (cursor_ && last_row_ && r < *last_row_) cursor_.reset();
    if (cursor_) {
      std::size_t c = *cursor_;
      while (c < deleted_.size() && deleted_[c] < r) ++c;
      cursor_ = c;
      mask[i] = !(c < deleted_.size() && deleted_[c] == r);
    } else {
      mask[i] = !std::binary_search(deleted_.begin(), deleted_.end(), r);
    }
    last_row_ = r;
  }
  if (!cursor_) last_row_.reset();
  return mask;
}

std::expected<void, CoreError> DeletionVectorSelection::finish(const ScanFileLabels& labels) {
  completed_ = true;
  if (mode_ == DeletionVectorAccessMode::OriginalRowIndex) return {};
  auto first = std::lower_bound(deleted_.begin(), deleted_.end(), next_row_);
  const auto unconsumed = static_cast<std::uint64_t>(deleted_.end() - first);
  if (unconsumed != 0) {
    return fail(labels, DeletionVectorPhase::SelectionVectorLengthMismatch,
                "selection vector has " + std::to_string(unconsumed) + " unconsumed entries after file completion (deleted row indexes)");
  }
  return {};
}

}  // namespace quorvel::delta
