/*
 * Builds the provider for one loaded Delta source and answers row estimates from the snapshot's
 * file statistics. The factory runs its checks while the source and report are still intact, then
 * moves both into the new object, so a failed step returns its error and no provider comes into
 * being. Counting rows walks the whole file list and is therefore left out of construction; the
 * first caller that asks does it behind a once flag, because providers are shared as const.
 */
#include "query_engine/catalog/provider.hpp"

#include <format>

#include "support/redaction.hpp"
#include "table_formats/delta/kernel/stats.hpp"

namespace quorvel::query_engine {
namespace {

// Builds the native reader's per-scan context once (table root, object store) so that a root or
// store that cannot be prepared fails registration rather than the first query.
std::expected<void, CoreError> prepare_native_async_reader(const delta::LoadedDeltaSource& source) {
  auto fail = [&](report::FileReadPhase phase, std::string message) {
    return std::unexpected(report::delta_scan_file_read_error(
        report::ScanFileContext{source.source_name, source.table_uri, source.snapshot->version(), "<table-root>", phase},
        report::to_error_source(std::move(message))));
  };
  // Root and store are locals that end with this call; what the caller learns is whether both can
  // be made, and if not, in which phase it failed.
  auto root = delta::kernel::parse_table_location(source.table_uri);
  if (!root) return fail(report::FileReadPhase::TableUriParsing, root.error().message);
  auto store = delta::kernel::make_object_store(*root, source.storage_options);
  if (!store) return fail(report::FileReadPhase::ObjectStoreEngineConstruction, store.error().message);
  return {};
}

}  // namespace

std::expected<void, CoreError> check_preflight_owner(const delta::LoadedDeltaSource& source,
                                                     const report::DeltaProtocolReport& report) {
  // The report carries a redacted URI, so the source's URI goes through the same redaction before
  // the two are compared.
  if (report.source_name == source.source_name && report.snapshot_version == source.snapshot->version() &&
      report.table_uri == support::redact_uri(source.table_uri)) {
    return {};
  }
  return std::unexpected(CoreError(CoreError::DataFusionRegistration{
      source.source_name, source.table_uri,
      std::format("protocol preflight belongs to source `{}` at snapshot version {} ({})", report.source_name,
                  report.snapshot_version, report.table_uri)}));
}

std::expected<std::shared_ptr<const DeltaTableProvider>, CoreError> DeltaTableProvider::try_new(
    delta::LoadedDeltaSource loaded_source, report::DeltaProtocolReport protocol_report,
    std::optional<std::uint64_t> explicit_target_partitions, DeltaProviderScanExecutionOptions scan_options) {
  if (auto owner = check_preflight_owner(loaded_source, protocol_report); !owner) {
    return std::unexpected(std::move(owner.error()));
  }
  // Callers that reach register_delta_table_provider directly have not had their options checked
  // yet.
  if (auto valid = validate_provider_scan_options(scan_options); !valid) return std::unexpected(std::move(valid.error()));
  if (scan_options.reader_backend == ReaderBackend::NativeAsync) {
    if (auto ready = prepare_native_async_reader(loaded_source); !ready) return std::unexpected(std::move(ready.error()));
  }
  auto schema = delta::delta_source_arrow_schema(loaded_source);
  if (!schema) return std::unexpected(std::move(schema.error()));

  // The constructor is private, so std::make_shared cannot reach it. The pointer is non-const
  // while the fields are filled and becomes pointer-to-const on return.
  std::shared_ptr<DeltaTableProvider> provider(new DeltaTableProvider());
  provider->explicit_target_partitions_ = explicit_target_partitions;
  provider->scan_options_ = scan_options;
  provider->schema_ = std::move(*schema);

  // These moves empty the arguments, so they must stay after the schema conversion and the checks
  // that read them.
  provider->loaded_source_ = std::move(loaded_source);
  provider->protocol_report_ = std::move(protocol_report);
  return provider;
}

const DeltaTableProvider::RowCounts& DeltaTableProvider::row_counts() const {
  std::call_once(row_counts_once_, [this] {
    std::uint64_t rows = 0;
    std::uint64_t deleted = 0;
    for (const auto& file : loaded_source_.snapshot->files()) {
      const auto count = file.stats ? delta::kernel::stats_num_records(*file.stats) : std::nullopt;
      // One file without a count makes the total unknown. Returning here leaves both fields empty
      // and still completes the once flag, so the files are not walked again.
      if (!count) return;
      rows += *count;
      if (file.deletion_vector && file.deletion_vector->cardinality > 0) {
        deleted += static_cast<std::uint64_t>(file.deletion_vector->cardinality);
      }
    }
    // Files of 100 and 50 rows with 30 deleted give an estimate of 120 and a maximum of 150.
    // Deletions exceeding the rows give 0 instead of wrapping around. Both fields are set
    // together, and the table function's cardinality callback relies on that.
    row_counts_ = {rows >= deleted ? rows - deleted : 0, rows};
  });
  return row_counts_;
}

std::optional<std::uint64_t> DeltaTableProvider::estimated_rows() const { return row_counts().estimated; }
std::optional<std::uint64_t> DeltaTableProvider::max_rows() const { return row_counts().max; }

std::string DeltaTableProvider::debug_string() const {
  return std::format("DeltaTableProvider {{ source_name: \"{}\", snapshot_version: {}, .. }}",
                     support::escape_text(source_name()), snapshot_version());
}

}  // namespace quorvel::query_engine
