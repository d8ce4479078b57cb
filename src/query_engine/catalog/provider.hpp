#pragma once
// DeltaTableProvider: the catalog table of one loaded Delta source. Immutable once built; shared by
// the engine's catalog (through the Delta scan table function) and by the plans that read it.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "query_engine/planning/partition_target.hpp"
#include "report/core_error.hpp"
#include "report/delta/protocol.hpp"
#include "table_formats/delta/source.hpp"

namespace arrow {
class Schema;
}

namespace quorvel::query_engine {

class DeltaTableProvider {
 public:
  // Checks that the report belongs to this source and snapshot, validates the options, prepares the
  // reader context (NativeAsync), and converts the schema once.
  static std::expected<std::shared_ptr<const DeltaTableProvider>, CoreError> try_new(
      delta::LoadedDeltaSource loaded_source, report::DeltaProtocolReport protocol_report,
      std::optional<std::uint64_t> explicit_target_partitions, DeltaProviderScanExecutionOptions scan_options);

  const delta::LoadedDeltaSource& loaded_source() const { return loaded_source_; }
  const std::string& source_name() const { return loaded_source_.source_name; }
  const std::string& table_uri() const { return loaded_source_.table_uri; }  // not redacted
  std::uint64_t snapshot_version() const { return loaded_source_.snapshot->version(); }
  const report::DeltaProtocolReport& protocol_report() const { return protocol_report_; }
  std::optional<std::uint64_t> explicit_target_partitions() const { return explicit_target_partitions_; }
  const DeltaProviderScanExecutionOptions& scan_options() const { return scan_options_; }
  // The snapshot's logical schema, partition columns at their places.
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

  // Rows of the snapshot's files by their numRecords statistics, less deletion-vector cardinalities;
  // none when some file has no usable count. Counted once, when first asked.
  std::optional<std::uint64_t> estimated_rows() const;
  // Rows before deletion vectors, when every file has a count (an upper bound).
  std::optional<std::uint64_t> max_rows() const;

  // `DeltaTableProvider { source_name: "...", snapshot_version: N, .. }`
  std::string debug_string() const;

 private:
  DeltaTableProvider() = default;

  std::optional<std::uint64_t> explicit_target_partitions_;
  DeltaProviderScanExecutionOptions scan_options_;
  delta::LoadedDeltaSource loaded_source_;
  report::DeltaProtocolReport protocol_report_;
  std::shared_ptr<arrow::Schema> schema_;
  struct RowCounts {
    std::optional<std::uint64_t> estimated;
    std::optional<std::uint64_t> max;
  };
  const RowCounts& row_counts() const;
  mutable std::once_flag row_counts_once_;
  mutable RowCounts row_counts_;
};

// The report must name this source, its snapshot version and its redacted URI exactly.
std::expected<void, CoreError> check_preflight_owner(const delta::LoadedDeltaSource& source,
                                                     const report::DeltaProtocolReport& report);

}  // namespace quorvel::query_engine
