#pragma once
// CoreError: the one error type that crosses the core's layers. Each layer wraps the error below into
// the variant naming its own failure site, adding the names of the items involved and the phase.
// Only the Python module turns it into an exception (phase, kind, message = display(), context).
//
// Static-text fields (`reason` of InvalidSourceName/InvalidSourceUri/DeltaSourceEngine/
// InvalidMssqlOutputIdentity, `option` of BatchPipeline/MssqlTargetConfig) must refer to string
// literals; they are not owned.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/diagnostic.hpp"
#include "report/error_source.hpp"
#include "report/sql_server/write.hpp"

namespace quorvel::report {

enum class SqlTablePhase : std::uint8_t { ValidateSql, PlanSql, RegisterDerivedAlias };

enum class FileReadPhase : std::uint8_t {
  TableUriParsing,
  FileMetadataConversion,
  FilePathResolution,
  ObjectStoreEngineConstruction,
  ParquetReadSetup,
  ParquetBatchRead,
  RowIndexGeneration,
  PredicateEvaluation,
  ArrowConversion,
  TransformApplication,
  UnsupportedReadMode,
  DeletionVectorPredicateRejection,
  DeletionVectorMasking,
};

enum class DeletionVectorPhase : std::uint8_t {
  TableUriParsing,
  ObjectStoreEngineConstruction,
  DescriptorAccess,
  PayloadRead,
  SelectionVectorLengthMismatch,
  SelectionVectorExhaustion,
};

enum class BatchPipelinePhase : std::uint8_t { Configuration, HandoffSetup };

std::string_view display_text(SqlTablePhase v) noexcept;        // "SQL validation", ...
std::string_view display_text(FileReadPhase v) noexcept;        // "table URI parsing", ...
std::string_view display_text(DeletionVectorPhase v) noexcept;  // "deletion-vector payload read", ...
std::string_view display_text(BatchPipelinePhase v) noexcept;   // "configuration", "handoff setup"
std::string_view debug_name(SqlTablePhase v) noexcept;
std::string_view debug_name(FileReadPhase v) noexcept;
std::string_view debug_name(DeletionVectorPhase v) noexcept;
std::string_view debug_name(BatchPipelinePhase v) noexcept;

class CoreError {
 public:
  struct Config { std::string message; };
  struct InvalidSourceName { std::string name; std::string_view reason; };
  struct DuplicateSourceName { std::string name; };
  struct InvalidSourceUri { std::string_view reason; };
  // `cause`: the object store's own refusal (naming the storage option, never its value), shown only
  // through the cause chain.
  struct DeltaSourceEngine { std::string_view reason; std::optional<ErrorSource> cause = std::nullopt; };
  struct DeltaSnapshotLoad { std::string reason; };
  struct DeltaProtocolCompatibility { std::string source_name; std::string table_uri; std::uint64_t snapshot_version; std::string reason; };
  struct DeltaSourceSchema { std::string source_name; std::string table_uri; std::string reason; };
  struct DataFusionRegistration { std::string source_name; std::string table_uri; std::string reason; };
  struct SqlTable { SqlTablePhase phase; std::string message; };
  struct DeltaScanProjection { std::string source_name; std::string table_uri; std::string reason; };
  struct DeltaScanFilter { std::string source_name; std::string table_uri; std::string reason; };
  struct DeltaScanConstruction { std::string source_name; std::string table_uri; ErrorSource source; };
  struct DeltaScanMetadataExpansion { std::string source_name; std::string table_uri; std::uint64_t snapshot_version; ErrorSource source; };
  struct DeltaScanFileTaskPlanning { std::string source_name; std::string table_uri; std::uint64_t snapshot_version; std::string path; std::string reason; };
  struct DeltaScanFileTaskPartitionPlanning { std::string source_name; std::string table_uri; std::uint64_t snapshot_version; std::string reason; };
  struct DeltaScanFileRead { std::string source_name; std::string table_uri; std::uint64_t snapshot_version; std::string path; FileReadPhase phase; ErrorSource source; };
  struct DeltaScanDeletionVector { std::string source_name; std::string table_uri; std::uint64_t snapshot_version; std::string path; DeletionVectorPhase phase; ErrorSource source; };
  struct DependencyCompatibility { std::string message; };
  struct BatchPipeline { BatchPipelinePhase phase; std::string_view option; std::string message; };
  struct MssqlTargetConfig { std::string_view option; std::string message; };
  struct MissingMssqlConnection { std::string output_name; };
  struct InvalidMssqlOutputIdentity { std::string output_name; std::string_view reason; };
  struct DuplicateMssqlOutputField { std::string output_name; std::string field_name; std::uint64_t first_index; std::uint64_t duplicate_index; };
  struct MssqlSchemaPlanning { std::string output_name; DiagnosticSet diagnostics; };
  struct MssqlSchemaPlanningFailed { std::string output_name; ErrorSource source; };  // source: MssqlWriteError
  struct MssqlDdlTargetIdentifier { std::string output_name; ErrorSource source; };   // source: MssqlWriteError
  struct MssqlDdlPlanning { std::string output_name; std::string message; };
  struct MssqlLifecyclePlanning { std::string output_name; std::string message; };
  struct MssqlWrite { ErrorSource source; };  // source: MssqlWriteError
  // `cause`: what failed beneath the message (the writer's error, the stream's error), shown only
  // through the cause chain; `source()` stays none.
  struct MssqlWritePhase {
    std::shared_ptr<const MssqlWriteFailureContext> context;
    std::string message;
    std::optional<ErrorSource> cause;
  };
  struct MssqlBatchSchemaValidation { std::shared_ptr<const MssqlWriteFailureContext> context; ErrorSource source; };
  struct MssqlWorkflowPlanning { std::string message; };

  using Variant = std::variant<Config, InvalidSourceName, DuplicateSourceName, InvalidSourceUri, DeltaSourceEngine,
                               DeltaSnapshotLoad, DeltaProtocolCompatibility, DeltaSourceSchema, DataFusionRegistration,
                               SqlTable, DeltaScanProjection, DeltaScanFilter, DeltaScanConstruction,
                               DeltaScanMetadataExpansion, DeltaScanFileTaskPlanning,
                               DeltaScanFileTaskPartitionPlanning, DeltaScanFileRead, DeltaScanDeletionVector,
                               DependencyCompatibility, BatchPipeline, MssqlTargetConfig, MissingMssqlConnection,
                               InvalidMssqlOutputIdentity, DuplicateMssqlOutputField, MssqlSchemaPlanning,
                               MssqlSchemaPlanningFailed, MssqlDdlTargetIdentifier, MssqlDdlPlanning,
                               MssqlLifecyclePlanning, MssqlWrite, MssqlWritePhase, MssqlBatchSchemaValidation,
                               MssqlWorkflowPlanning>;

  template <class V>
    requires std::constructible_from<Variant, V&&>
  CoreError(V&& v) : value_(std::forward<V>(v)) {}

  // Variant 30 and 31 from a failure context (moved into shared, immutable storage).
  static CoreError write_phase(MssqlWriteFailureContext context, std::string message,
                               std::optional<ErrorSource> cause = std::nullopt);
  static CoreError batch_schema_validation(MssqlWriteFailureContext context, ErrorSource source);

  const Variant& variant() const noexcept { return value_; }
  std::size_t index() const noexcept { return value_.index(); }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }
  std::string_view variant_name() const noexcept;

  // The display text (names escaped, URIs redacted), with any credential value removed.
  std::string display() const;
  // Fixed per variant ("delta_scan_file_read").
  std::string_view kind() const noexcept;
  // Fixed per variant except BatchPipeline (its phase) and the two write failures (the write phase).
  std::string_view phase() const noexcept;
  // None; {"cause": reason} for DeltaSnapshotLoad; the failure-context object for the write failures;
  // otherwise the attached context, if any.
  std::optional<nlohmann::json> context_json() const;
  // Attaches a context to a variant that has none of its own, e.g. the per-output outcomes of a
  // write_all whose cache restore or source reporting failed after the outputs ran.
  CoreError& with_attached_context(nlohmann::json context) &;
  CoreError&& with_attached_context(nlohmann::json context) &&;
  // Attaches a cause to a variant that has none of its own: what the engine said beneath an error
  // put in this system's words. It leads the source chain.
  CoreError& with_attached_cause(ErrorSource cause) &;
  CoreError&& with_attached_cause(ErrorSource cause) &&;
  // The failure context of the write-failure variants.
  const MssqlWriteFailureContext* failure_context() const noexcept;
  // The cause: the library error of the four Delta scan variants with one, the writer error of
  // MssqlSchemaPlanningFailed, MssqlDdlTargetIdentifier, MssqlWrite and MssqlBatchSchemaValidation.
  // (The causes of MssqlWritePhase and DeltaSourceEngine reach only the source chain.)
  const ErrorSource* source() const noexcept;
  // What lies beneath the display text, one line each, innermost last, escaped and with credential
  // values removed: the cause's chain (writer errors, TDS errors, the server's error number, state,
  // line and message) and every carried diagnostic. Empty when the error has no cause.
  std::vector<std::string> source_chain() const;
  // The source chain as a cause of its own, for an error whose message repeats this one's display
  // text; none when the chain is empty.
  std::optional<ErrorSource> cause_below() const;
  // The display text followed by the source chain: the chain of this error nested as a cause.
  std::vector<std::string> outgoing_chain() const;
  // `Variant { field: value, ... }`, credential values removed. For debugging output only.
  std::string debug_string() const;

 private:
  Variant value_;
  std::shared_ptr<const nlohmann::json> attached_context_;
  std::shared_ptr<const ErrorSource> attached_cause_;
};

// The names of one failing data file.
struct ScanFileContext {
  std::string source_name;
  std::string table_uri;
  std::uint64_t snapshot_version = 0;
  std::string path;
  FileReadPhase phase = FileReadPhase::ParquetBatchRead;
};

struct DeletionVectorFileContext {
  std::string source_name;
  std::string table_uri;
  std::uint64_t snapshot_version = 0;
  std::string path;
  DeletionVectorPhase phase = DeletionVectorPhase::PayloadRead;
};

CoreError delta_scan_file_read_error(ScanFileContext context, ErrorSource error);
CoreError delta_scan_deletion_vector_error(DeletionVectorFileContext context, ErrorSource error);

// Conversion helpers: a success passes through, a failure becomes the named variant.
template <class T, class E>
std::expected<T, CoreError> map_scan_construction_error(std::expected<T, E>&& result, std::string source_name,
                                                        std::string table_uri) {
  if (result.has_value()) return std::expected<T, CoreError>(std::in_place, std::move(*result));
  return std::unexpected(CoreError(CoreError::DeltaScanConstruction{
      std::move(source_name), std::move(table_uri), to_error_source(std::move(result.error()))}));
}

template <class T, class E>
std::expected<T, CoreError> map_metadata_expansion_error(std::expected<T, E>&& result, std::string source_name,
                                                         std::string table_uri, std::uint64_t snapshot_version) {
  if (result.has_value()) return std::expected<T, CoreError>(std::in_place, std::move(*result));
  return std::unexpected(CoreError(CoreError::DeltaScanMetadataExpansion{
      std::move(source_name), std::move(table_uri), snapshot_version, to_error_source(std::move(result.error()))}));
}

template <class T, class E>
std::expected<T, CoreError> map_file_read_error(std::expected<T, E>&& result, ScanFileContext context) {
  if (result.has_value()) return std::expected<T, CoreError>(std::in_place, std::move(*result));
  return std::unexpected(delta_scan_file_read_error(std::move(context), to_error_source(std::move(result.error()))));
}

// The same for a step that yields a record batch.
template <class T, class E>
std::expected<T, CoreError> map_file_read_error_2(std::expected<T, E>&& result, ScanFileContext context) {
  return map_file_read_error(std::move(result), std::move(context));
}

}  // namespace quorvel::report
