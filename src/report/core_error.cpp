/*
 * Renders a CoreError as a message, a debug form, short tags, JSON context and a list of causes.
 * The error holds one alternative of a variant, and its index selects the name, kind and fixed
 * phase from parallel tables, while visitors build the longer texts from the alternative's fields.
 * Those visitors return raw text, and the public display and debug_string pass the finished string
 * through secret redaction. Causes come from the alternative itself, with an attached cause as the
 * fallback. Attached context is likewise used when the alternative offers none of its own.
 */
#include "report/core_error.hpp"

#include <array>
#include <format>
#include <utility>

#include "support/redaction.hpp"

namespace quorvel::report {
namespace {

using support::escape_text;
using support::redact_uri;

// Merges several lambdas into one visitor by inheriting from them and exposing each call operator.
// Ordinary overload resolution then selects the arm, so an exact non-template lambda is preferred
// over a generic one that also matches.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Looks up an enumerator's text by its numeric value, so each table must list its entries in
// enumerator order. In a two-entry table, value 1 gives the second text and value 2 gives an empty
// view.
template <std::size_t N>
constexpr std::string_view pick(const std::array<std::string_view, N>& table, auto v) noexcept {
  // The cast to an unsigned type also turns a negative value into a huge index, so the single
  // upper bound check below covers both ends.
  const auto i = static_cast<std::size_t>(std::to_underlying(v));
  return i < N ? table[i] : std::string_view{};
}

// Message wording and the debug names after it share positions: a phase added to the enum needs an
// entry at the same place in both tables. The same pairing holds for the file read,
// deletion-vector and batch tables below.
constexpr std::array<std::string_view, 3> kSqlPhase = {"SQL validation", "SQL planning", "derived alias registration"};
constexpr std::array<std::string_view, 3> kSqlPhaseDebug = {"ValidateSql", "PlanSql", "RegisterDerivedAlias"};
// The array size is written out, so leaving out an entry still compiles: the entries after the gap
// move up and the last one becomes an empty view. Check positions by hand when editing.
constexpr std::array<std::string_view, 13> kFileRead = {
    "table URI parsing", "file metadata conversion", "file path resolution", "object store engine construction",
    "Parquet read setup", "Parquet batch read", "row-index generation", "physical predicate evaluation",
    "Arrow conversion", "physical-to-logical transform application", "unsupported read mode",
    "deletion-vector predicate read rejection", "deletion-vector masking"};
constexpr std::array<std::string_view, 13> kFileReadDebug = {
    "TableUriParsing", "FileMetadataConversion", "FilePathResolution", "ObjectStoreEngineConstruction",
    "ParquetReadSetup", "ParquetBatchRead", "RowIndexGeneration", "PredicateEvaluation", "ArrowConversion",
    "TransformApplication", "UnsupportedReadMode", "DeletionVectorPredicateRejection", "DeletionVectorMasking"};
// Some wordings repeat those of the file read table, but the positions differ: engine construction
// is entry 1 here and entry 3 there, so an index from one enum must not be used with the other
// table.
constexpr std::array<std::string_view, 6> kDv = {"table URI parsing",
                                                 "object store engine construction",
                                                 "deletion-vector descriptor access",
                                                 "deletion-vector payload read",
                                                 "selection-vector length mismatch",
                                                 "selection-vector exhaustion"};
constexpr std::array<std::string_view, 6> kDvDebug = {"TableUriParsing",  "ObjectStoreEngineConstruction",
                                                      "DescriptorAccess", "PayloadRead",
                                                      "SelectionVectorLengthMismatch", "SelectionVectorExhaustion"};
constexpr std::array<std::string_view, 2> kBatch = {"configuration", "handoff setup"};
constexpr std::array<std::string_view, 2> kBatchDebug = {"Configuration", "HandoffSetup"};

// Indexed by the position of the held alternative, so the order must be that of
// CoreError::Variant. A new alternative needs an entry at its own position here, in kKinds and in
// kPhases, because these three are read directly by index, without the range check that pick does.
constexpr std::array<std::string_view, 33> kVariantNames = {
    "Config", "InvalidSourceName", "DuplicateSourceName", "InvalidSourceUri", "DeltaSourceEngine",
    "DeltaSnapshotLoad", "DeltaProtocolCompatibility", "DeltaSourceSchema", "DataFusionRegistration", "SqlTable",
    "DeltaScanProjection", "DeltaScanFilter", "DeltaScanConstruction", "DeltaScanMetadataExpansion",
    "DeltaScanFileTaskPlanning", "DeltaScanFileTaskPartitionPlanning", "DeltaScanFileRead",
    "DeltaScanDeletionVector", "DependencyCompatibility", "BatchPipeline", "MssqlTargetConfig",
    "MissingMssqlConnection", "InvalidMssqlOutputIdentity", "DuplicateMssqlOutputField", "MssqlSchemaPlanning",
    "MssqlSchemaPlanningFailed", "MssqlDdlTargetIdentifier", "MssqlDdlPlanning", "MssqlLifecyclePlanning",
    "MssqlWrite", "MssqlWritePhase", "MssqlBatchSchemaValidation", "MssqlWorkflowPlanning"};

// Kept as a separate table because the kinds can't be derived mechanically from the variant names:
// DataFusionRegistration maps to datafusion_registration, where a split at each capital would give
// data_fusion_registration.
constexpr std::array<std::string_view, 33> kKinds = {
    "config", "invalid_source_name", "duplicate_source_name", "invalid_source_uri", "delta_source_engine",
    "delta_snapshot_load", "delta_protocol_compatibility", "delta_source_schema", "datafusion_registration",
    "sql_table", "delta_scan_projection", "delta_scan_filter", "delta_scan_construction",
    "delta_scan_metadata_expansion", "delta_scan_file_task_planning", "delta_scan_file_task_partition_planning",
    "delta_scan_file_read", "delta_scan_deletion_vector", "dependency_compatibility", "batch_pipeline",
    "mssql_target_config", "missing_mssql_connection", "invalid_mssql_output_identity",
    "duplicate_mssql_output_field", "mssql_schema_planning", "mssql_schema_planning_failed",
    "mssql_ddl_target_identifier", "mssql_ddl_planning", "mssql_lifecycle_planning", "mssql_write",
    "mssql_write_phase", "mssql_batch_schema_validation", "mssql_workflow_planning"};

// Phases fixed per variant; variants 19, 30 and 31 are computed.
constexpr std::array<std::string_view, 33> kPhases = {
    "config", "source_config", "source_config", "source_config", "delta_source", "delta_source", "delta_protocol",
    "delta_source", "datafusion_registration", "sql_table", "delta_scan", "delta_scan", "delta_scan", "delta_scan",
    "delta_scan", "delta_scan", "delta_scan", "delta_scan", "dependency_compatibility", "", "mssql_target_config",
    "mssql_target_config", "mssql_schema_planning", "mssql_schema_planning", "mssql_schema_planning",
    "mssql_schema_planning", "mssql_ddl_planning", "mssql_ddl_planning", "mssql_lifecycle_planning", "mssql_write",
    "", "", "mssql_workflow_planning"};

// Short name for the escaping applied to outside text before it enters a message; secret redaction
// is a separate, later step in display().
std::string esc(std::string_view s) { return escape_text(s); }
// Uses the wrapped error's display text, not its debug form; raw_debug takes the latter.
std::string src(const ErrorSource& s) { return escape_text(s.display()); }

// A null context gives an empty name, so the message is still built, with nothing between the
// backquotes.
std::string context_output_name(const std::shared_ptr<const MssqlWriteFailureContext>& c) {
  return c ? esc(c->report.output_name) : std::string();
}
// Falls back to the connect phase when there is no context, so the sentence "during ..." stays
// complete.
std::string_view context_phase_display(const std::shared_ptr<const MssqlWriteFailureContext>& c) {
  return c ? display_text(c->phase) : std::string_view("connect");
}

// The first finding of a failure context, so that the message alone says which column and row
// were refused: " (value_too_long in column `s`, row 250001 of the output, batch 122)"; empty
// without findings.
std::string context_finding(const std::shared_ptr<const MssqlWriteFailureContext>& c) {
  if (!c || c->diagnostics.empty()) return {};
  const auto& d = c->diagnostics.front();
  // Starts with a space and an opening parenthesis, so callers can append the result straight
  // after their message with no separator, and an empty result leaves no trace.
  std::string out = std::format(" ({}", to_string(d.code));
  if (d.field) out += std::format(" in column `{}`", esc(d.field->name));
  // A full position is preferred, since it gives both the row within the output and the batch. The
  // plain row is used only without one, and is printed without "of the output" because nothing
  // here says what it is counted from.
  if (d.position) {
    out += std::format(", row {} of the output, batch {}", d.position->output_row, d.position->batch);
  } else if (d.row) {
    out += std::format(", row {}", *d.row);
  }
  // The first finding is already printed, so it is left out of the count: three findings end with
  // ", and 2 more finding(s)".
  if (c->diagnostics.size() > 1) out += std::format(", and {} more finding(s)", c->diagnostics.size() - 1);
  return out + ")";
}

// Builds the message before secret redaction; call display() for text that is to be shown. Table
// URIs are already reduced by redact_uri here, arm by arm, so a new arm that prints a URI has to
// do the same. There is no generic arm, so a new alternative fails to compile until it gets its
// own wording.
std::string raw_display(const CoreError::Variant& v) {
  using E = CoreError;
  return std::visit(
      Overloaded{
          [](const E::Config& e) { return std::format("configuration error: {}", e.message); },
          [](const E::InvalidSourceName& e) {
            return std::format("invalid Delta source name `{}`: {}", esc(e.name), e.reason);
          },
          [](const E::DuplicateSourceName& e) { return std::format("duplicate Delta source name `{}`", esc(e.name)); },
          [](const E::InvalidSourceUri& e) { return std::format("invalid Delta source URI: {}", e.reason); },
          [](const E::DeltaSourceEngine& e) { return std::format("Delta source engine error: {}", e.reason); },
          [](const E::DeltaSnapshotLoad& e) { return std::format("Delta snapshot load error: {}", e.reason); },
          [](const E::DeltaProtocolCompatibility& e) {
            return std::format(
                "Delta protocol compatibility error for source `{}` at snapshot version {} ({}): {}",
                esc(e.source_name), e.snapshot_version, redact_uri(e.table_uri), e.reason);
          },
          [](const E::DeltaSourceSchema& e) {
            return std::format("Delta source schema error for source `{}` ({}): {}", esc(e.source_name),
                               redact_uri(e.table_uri), esc(e.reason));
          },
          [](const E::DataFusionRegistration& e) {
            return std::format("DataFusion registration error for source `{}` ({}): {}", esc(e.source_name),
                               redact_uri(e.table_uri), esc(e.reason));
          },
          [](const E::SqlTable& e) {
            // The phase is worded through display_text, so phase 1 reads "SQL table error during
            // SQL planning: ...".
            return std::format("SQL table error during {}: {}", display_text(e.phase), esc(e.message));
          },
          [](const E::DeltaScanProjection& e) {
            return std::format("Delta scan projection error for source `{}` ({}): {}", esc(e.source_name),
                               redact_uri(e.table_uri), esc(e.reason));
          },
          [](const E::DeltaScanFilter& e) {
            return std::format("Delta scan filter error for source `{}` ({}): {}", esc(e.source_name),
                               redact_uri(e.table_uri), esc(e.reason));
          },
          [](const E::DeltaScanConstruction& e) {
            // The wrapped error's text becomes the end of the message, and source() also returns
            // that same wrapped error, so it is available to the cause list as well.
            return std::format("Delta scan construction error for source `{}` ({}): {}", esc(e.source_name),
                               redact_uri(e.table_uri), src(e.source));
          },
          [](const E::DeltaScanMetadataExpansion& e) {
            return std::format(
                "Delta scan metadata expansion error for source `{}` at snapshot version {} ({}): {}",
                esc(e.source_name), e.snapshot_version, redact_uri(e.table_uri), src(e.source));
          },
          [](const E::DeltaScanFileTaskPlanning& e) {
            return std::format(
                "Delta scan file task planning error for source `{}` at snapshot version {} ({}), file `{}`: {}",
                esc(e.source_name), e.snapshot_version, redact_uri(e.table_uri), esc(e.path), esc(e.reason));
          },
          [](const E::DeltaScanFileTaskPartitionPlanning& e) {
            return std::format(
                "Delta scan file task partition planning error for source `{}` at snapshot version {} ({}): {}",
                esc(e.source_name), e.snapshot_version, redact_uri(e.table_uri), esc(e.reason));
          },
          [](const E::DeltaScanFileRead& e) {
            // Names the file and the phase besides the snapshot, since one scan reads many files
            // and the same cause can arise at different steps of reading one.
            return std::format(
                "Delta scan file read error for source `{}` at snapshot version {} ({}), file `{}` during {}: {}",
                esc(e.source_name), e.snapshot_version, redact_uri(e.table_uri), esc(e.path), display_text(e.phase),
                src(e.source));
          },
          [](const E::DeltaScanDeletionVector& e) {
            return std::format(
                "Delta scan deletion-vector error for source `{}` at snapshot version {} ({}), file `{}` during {}: "
                "{}",
                esc(e.source_name), e.snapshot_version, redact_uri(e.table_uri), esc(e.path), display_text(e.phase),
                src(e.source));
          },
          [](const E::DependencyCompatibility& e) {
            return std::format("dependency compatibility error: {}", e.message);
          },
          [](const E::BatchPipeline& e) {
            return std::format("batch pipeline {} error for option `{}`: {}", display_text(e.phase), e.option,
                               esc(e.message));
          },
          [](const E::MssqlTargetConfig& e) {
            return std::format("MSSQL target configuration error for option `{}`: {}", e.option, esc(e.message));
          },
          [](const E::MissingMssqlConnection& e) {
            return std::format("MSSQL target for output `{}` has no effective connection", esc(e.output_name));
          },
          [](const E::InvalidMssqlOutputIdentity& e) {
            // Worded as a schema planning error although the variant has its own name and kind;
            // its entry in kPhases is mssql_schema_planning too, so the message and the phase
            // agree.
            return std::format("MSSQL schema planning error for output `{}`: {}", esc(e.output_name), e.reason);
          },
          [](const E::DuplicateMssqlOutputField& e) {
            // Reports both positions, the first use of the name and the later one that clashes, so
            // the two columns can be told apart although their names are equal.
            return std::format(
                "MSSQL schema planning error for output `{}`: duplicate field name `{}` at indexes {} and {}",
                esc(e.output_name), esc(e.field_name), e.first_index, e.duplicate_index);
          },
          [](const E::MssqlSchemaPlanning& e) {
            // Gives just the number of diagnostics to keep the message to one line; the
            // diagnostics themselves come out of source_chain(), one entry per line.
            return std::format("MSSQL schema planning error for output `{}`: arrow-varnix returned {} diagnostic(s)",
                               esc(e.output_name), e.diagnostics.diagnostics.size());
          },
          [](const E::MssqlSchemaPlanningFailed& e) {
            return std::format("MSSQL schema planning error for output `{}`: {}", esc(e.output_name), src(e.source));
          },
          [](const E::MssqlDdlTargetIdentifier& e) {
            return std::format("MSSQL DDL planning error for output `{}`: {}", esc(e.output_name), src(e.source));
          },
          [](const E::MssqlDdlPlanning& e) {
            return std::format("MSSQL DDL planning error for output `{}`: {}", esc(e.output_name), esc(e.message));
          },
          [](const E::MssqlLifecyclePlanning& e) {
            return std::format("MSSQL lifecycle planning error for output `{}`: {}", esc(e.output_name),
                               esc(e.message));
          },
          [](const E::MssqlWrite& e) { return std::format("MSSQL write error: {}", src(e.source)); },
          [](const E::MssqlWritePhase& e) {
            // Output name and phase are read from the shared context, and the first finding
            // follows directly. The optional cause of this variant isn't part of the message; it
            // is reached through source_chain().
            return std::format("MSSQL write error for output `{}` during {}: {}{}", context_output_name(e.context),
                               context_phase_display(e.context), esc(e.message), context_finding(e.context));
          },
          [](const E::MssqlBatchSchemaValidation& e) {
            // Same layout as the write phase message, but the middle part is the wrapped error's
            // text, as this variant carries no message of its own.
            return std::format("MSSQL write error for output `{}` during {}: {}{}", context_output_name(e.context),
                               context_phase_display(e.context), src(e.source), context_finding(e.context));
          },
          [](const E::MssqlWorkflowPlanning& e) { return std::format("MSSQL workflow planning error: {}", esc(e.message)); },
      },
      v);
}

// Debug rendering helpers.
std::string dq(std::string_view s) {
  // Quotes a string for the debug form. Quotes and backslashes get a backslash, so a"b becomes
  // "a\"b"; other characters, apart from the newline below, are copied unchanged.
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + '"';
}

// Collects name and value pairs in call order and closes them under the variant's name. Adding a:
// 1 and b: 2 and finishing with V gives "V { a: 1, b: 2 }"; with no fields the result is just "V".
// Values are inserted as given, so strings must be passed through dq first.
struct DebugFields {
  std::string out;
  void add(std::string_view name, std::string value) {
    // Empty text marks the first field, which opens the brace; later ones are separated by a
    // comma. For this reason nothing else may be written to out beforehand.
    out += out.empty() ? " { " : ", ";
    out += name;
    out += ": ";
    out += value;
  }
  // The closing brace is added only if a field opened one.
  std::string finish(std::string_view variant) const { return std::string(variant) + (out.empty() ? "" : out + " }"); }
};

std::string context_debug(const std::shared_ptr<const MssqlWriteFailureContext>& c) {
  return c ? debug_string(*c) : std::string("None");
}

// Builds the debug form before secret redaction. Two constrained generic arms serve the
// alternatives that have a table URI together with either a reason or a source, and add version,
// path and phase where those fields exist. An alternative with both a reason and a source would
// match the two arms equally and not compile without an arm of its own, and one that matches
// neither needs its own arm too.
std::string raw_debug(const CoreError& error) {
  DebugFields f;
  using E = CoreError;
  std::visit(
      Overloaded{
          [&](const E::Config& e) { f.add("message", dq(e.message)); },
          [&](const E::InvalidSourceName& e) { f.add("name", dq(e.name)), f.add("reason", dq(e.reason)); },
          [&](const E::DuplicateSourceName& e) { f.add("name", dq(e.name)); },
          [&](const E::InvalidSourceUri& e) { f.add("reason", dq(e.reason)); },
          [&](const E::DeltaSourceEngine& e) { f.add("reason", dq(e.reason)); },
          [&](const E::DeltaSnapshotLoad& e) { f.add("reason", dq(e.reason)); },
          [&](const E::DeltaProtocolCompatibility& e) {
            // This alternative also satisfies the generic arm below, but the exact parameter type
            // wins. URIs are redacted before quoting, so redact_uri works on the plain URI and not
            // on an escaped one.
            f.add("source_name", dq(e.source_name)), f.add("table_uri", dq(redact_uri(e.table_uri)));
            f.add("snapshot_version", std::to_string(e.snapshot_version)), f.add("reason", dq(e.reason));
          },
          [&](const auto& e)
            requires requires { e.table_uri; e.reason; }
          {
            f.add("source_name", dq(e.source_name)), f.add("table_uri", dq(redact_uri(e.table_uri)));
            if constexpr (requires { e.snapshot_version; }) f.add("snapshot_version", std::to_string(e.snapshot_version));
            if constexpr (requires { e.path; }) f.add("path", dq(e.path));
            f.add("reason", dq(e.reason));
          },
          [&](const E::SqlTable& e) { f.add("phase", std::string(debug_name(e.phase))), f.add("message", dq(e.message)); },
          [&](const auto& e)
            requires requires { e.table_uri; e.source; }
          {
            f.add("source_name", dq(e.source_name)), f.add("table_uri", dq(redact_uri(e.table_uri)));
            if constexpr (requires { e.snapshot_version; }) f.add("snapshot_version", std::to_string(e.snapshot_version));
            if constexpr (requires { e.path; }) f.add("path", dq(e.path));
            if constexpr (requires { e.phase; }) f.add("phase", std::string(debug_name(e.phase)));
            f.add("source", std::string(e.source.debug()));
          },
          [&](const E::DependencyCompatibility& e) { f.add("message", dq(e.message)); },
          [&](const E::BatchPipeline& e) {
            // The comma operator runs the calls from left to right, so the fields print in the
            // order written.
            f.add("phase", std::string(debug_name(e.phase))), f.add("option", dq(e.option)), f.add("message", dq(e.message));
          },
          [&](const E::MssqlTargetConfig& e) { f.add("option", dq(e.option)), f.add("message", dq(e.message)); },
          [&](const E::MissingMssqlConnection& e) { f.add("output_name", dq(e.output_name)); },
          [&](const E::InvalidMssqlOutputIdentity& e) { f.add("output_name", dq(e.output_name)), f.add("reason", dq(e.reason)); },
          [&](const E::DuplicateMssqlOutputField& e) {
            f.add("output_name", dq(e.output_name)), f.add("field_name", dq(e.field_name));
            f.add("first_index", std::to_string(e.first_index)), f.add("duplicate_index", std::to_string(e.duplicate_index));
          },
          [&](const E::MssqlSchemaPlanning& e) {
            // Prints a count in place of the list, so two errors with different diagnostics but
            // equally many look the same here; compare their source_chain() to tell them apart.
            f.add("output_name", dq(e.output_name));
            f.add("diagnostics", std::format("DiagnosticSet {{ diagnostics: [{} diagnostic(s)] }}", e.diagnostics.diagnostics.size()));
          },
          [&](const E::MssqlSchemaPlanningFailed& e) { f.add("output_name", dq(e.output_name)), f.add("source", std::string(e.source.debug())); },
          [&](const E::MssqlDdlTargetIdentifier& e) { f.add("output_name", dq(e.output_name)), f.add("source", std::string(e.source.debug())); },
          [&](const E::MssqlDdlPlanning& e) { f.add("output_name", dq(e.output_name)), f.add("message", dq(e.message)); },
          [&](const E::MssqlLifecyclePlanning& e) { f.add("output_name", dq(e.output_name)), f.add("message", dq(e.message)); },
          [&](const E::MssqlWrite& e) { f.add("source", std::string(e.source.debug())); },
          [&](const E::MssqlWritePhase& e) { f.add("context", context_debug(e.context)), f.add("message", dq(e.message)); },
          [&](const E::MssqlBatchSchemaValidation& e) {
            // The whole failure context is expanded through its own debug form, or printed as None
            // when the pointer is null.
            f.add("context", context_debug(e.context)), f.add("source", std::string(e.source.debug()));
          },
          [&](const E::MssqlWorkflowPlanning& e) { f.add("message", dq(e.message)); },
      },
      error.variant());
  return f.finish(error.variant_name());
}

}  // namespace

// These overloads give the wording used inside messages. A value outside its enum yields an empty
// view and no exception, which fits their noexcept.
std::string_view display_text(SqlTablePhase v) noexcept { return pick(kSqlPhase, v); }
std::string_view display_text(FileReadPhase v) noexcept { return pick(kFileRead, v); }
std::string_view display_text(DeletionVectorPhase v) noexcept { return pick(kDv, v); }
std::string_view display_text(BatchPipelinePhase v) noexcept { return pick(kBatch, v); }
// The counterparts for the debug form return enumerator-style names; raw_debug prints them without
// quotes, as they aren't strings in that form.
std::string_view debug_name(SqlTablePhase v) noexcept { return pick(kSqlPhaseDebug, v); }
std::string_view debug_name(FileReadPhase v) noexcept { return pick(kFileReadDebug, v); }
std::string_view debug_name(DeletionVectorPhase v) noexcept { return pick(kDvDebug, v); }
std::string_view debug_name(BatchPipelinePhase v) noexcept { return pick(kBatchDebug, v); }

// Moves the context into a shared, constant object, so copying the error later copies a pointer
// and not the whole report with its diagnostics. The cause stays optional, and source_chain()
// treats a missing one as no cause of its own.
CoreError CoreError::write_phase(MssqlWriteFailureContext context, std::string message,
                                 std::optional<ErrorSource> cause) {
  return CoreError(MssqlWritePhase{std::make_shared<const MssqlWriteFailureContext>(std::move(context)),
                                   std::move(message), std::move(cause)});
}

// Shares the context in the same way, but the source is required here: it supplies both the
// message text and the cause list.
CoreError CoreError::batch_schema_validation(MssqlWriteFailureContext context, ErrorSource source) {
  return CoreError(MssqlBatchSchemaValidation{std::make_shared<const MssqlWriteFailureContext>(std::move(context)),
                                              std::move(source)});
}

std::string_view CoreError::variant_name() const noexcept { return kVariantNames[value_.index()]; }

// Redacts the finished message and not its parts, so text that came in through any field,
// including the wrapped error's, passes through the same step.
std::string CoreError::display() const { return support::redact_secrets(raw_display(value_)); }

std::string_view CoreError::kind() const noexcept { return kKinds[value_.index()]; }

// Checks the computed cases before the table, because the entries of those variants in kPhases are
// empty. A write phase error whose context is null therefore ends up with an empty phase.
std::string_view CoreError::phase() const noexcept {
  if (const auto* b = std::get_if<BatchPipeline>(&value_)) {
    // A configuration fault in the batch options reports the same phase as the general Config
    // variant; handoff setup reports batch_pipeline.
    return b->phase == BatchPipelinePhase::Configuration ? "config" : "batch_pipeline";
  }
  if (const auto* c = failure_context()) return to_string(c->phase);
  return kPhases[value_.index()];
}

// Gives a borrowed pointer, valid while this error or a copy sharing the context still holds it.
// Null means either another variant or a write error without a context, so callers must test it.
const MssqlWriteFailureContext* CoreError::failure_context() const noexcept {
  if (const auto* w = std::get_if<MssqlWritePhase>(&value_)) return w->context.get();
  if (const auto* b = std::get_if<MssqlBatchSchemaValidation>(&value_)) return b->context.get();
  return nullptr;
}

// The first source that applies is used and nothing is merged: the snapshot load reason, then the
// write failure context, then the attached JSON. Context attached to one of the first two kinds of
// error is kept but not returned here.
std::optional<nlohmann::json> CoreError::context_json() const {
  if (const auto* s = std::get_if<DeltaSnapshotLoad>(&value_)) {
    nlohmann::json out = nlohmann::json::object();
    // This text doesn't go through display(), so it needs its own redaction.
    out["cause"] = support::redact_secrets(s->reason);
    return out;
  }
  if (const auto* c = failure_context()) return write_failure_context_to_json(*c);
  // Constructs the JSON value inside the optional explicitly, since nlohmann::json converts to and
  // from many types and a plain return would leave the choice of conversion to overload
  // resolution. The attached object is copied, so the caller may change the result.
  if (attached_context_) return std::optional<nlohmann::json>(std::in_place, *attached_context_);
  return std::nullopt;
}

// Replaces earlier attached context. The value is constant and shared between copies of the error,
// and attaching anew swaps only this object's pointer, so existing copies keep what they had.
CoreError& CoreError::with_attached_context(nlohmann::json context) & {
  attached_context_ = std::make_shared<const nlohmann::json>(std::move(context));
  return *this;
}

CoreError&& CoreError::with_attached_context(nlohmann::json context) && {
  // Within the body, *this is an lvalue, so this calls the overload above and does not recurse.
  with_attached_context(std::move(context));
  return std::move(*this);
}

// Sets the fallback cause, replacing an earlier one. It shows up in source_chain() only when the
// error has no cause of its own, and source() doesn't return it.
CoreError& CoreError::with_attached_cause(ErrorSource cause) & {
  attached_cause_ = std::make_shared<const ErrorSource>(std::move(cause));
  return *this;
}

CoreError&& CoreError::with_attached_cause(ErrorSource cause) && {
  with_attached_cause(std::move(cause));
  return std::move(*this);
}

// Finds the wrapped error at compile time by testing whether the held alternative has a source
// member. The pointer refers into this error, so it must not outlive it or be used after another
// value is assigned. Optional and attached causes aren't covered; source_chain() adds those.
const ErrorSource* CoreError::source() const noexcept {
  return std::visit(
      [](const auto& e) -> const ErrorSource* {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MssqlWritePhase>) {
          return nullptr;
        } else if constexpr (requires { e.source; }) {
          return &e.source;
        } else {
          return nullptr;
        }
      },
      value_);
}

// Lists the causes below this error, without its own message. An error's own cause takes
// precedence over the attached one: with own chain [c] and attached chain [a, b] the result is
// [c], and without an own cause it is [a, b].
std::vector<std::string> CoreError::source_chain() const {
  std::vector<std::string> out;
  // Planning diagnostics stand in for a cause chain, one entry for each formatted line, and the
  // early return means that an attached cause is ignored for this variant.
  if (const auto* planning = std::get_if<MssqlSchemaPlanning>(&value_)) {
    for (const auto& line : diagnostic_lines(planning->diagnostics.diagnostics)) out.push_back(outgoing_line(line));
    return out;
  }
  const ErrorSource* cause = source();
  // These two variants keep their cause in an optional member that source() doesn't return, so it
  // is picked up here. The null test comes first because get_if gives null for other variants.
  if (const auto* wp = std::get_if<MssqlWritePhase>(&value_); wp != nullptr && wp->cause) cause = &*wp->cause;
  if (const auto* se = std::get_if<DeltaSourceEngine>(&value_); se != nullptr && se->cause) cause = &*se->cause;
  if (cause != nullptr) out.assign(cause->chain().begin(), cause->chain().end());
  if (cause == nullptr && attached_cause_) out.assign(attached_cause_->chain().begin(), attached_cause_->chain().end());
  return out;
}

// Repackages the list as one ErrorSource, for handing on the causes without this error's message.
// An empty list gives nullopt, so from_chain is called only with at least one entry.
std::optional<ErrorSource> CoreError::cause_below() const {
  auto chain = source_chain();
  if (chain.empty()) return std::nullopt;
  return ErrorSource::from_chain(std::move(chain));
}

// Puts the redacted message first and the causes after it, so the result has at least one entry.
// With causes [a, b] it is [message, a, b].
std::vector<std::string> CoreError::outgoing_chain() const {
  std::vector<std::string> out{display()};
  auto below = source_chain();
  // The list is a local copy, so its strings can be moved out.
  out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  return out;
}

// Redaction runs over the finished debug text, which takes in the nested context and source forms
// too.
std::string CoreError::debug_string() const { return support::redact_secrets(raw_debug(*this)); }

// Takes the file's context by value and moves its strings into the error; pass an rvalue to avoid
// a copy. The values must follow the field order of DeltaScanFileRead.
CoreError delta_scan_file_read_error(ScanFileContext c, ErrorSource error) {
  return CoreError(CoreError::DeltaScanFileRead{std::move(c.source_name), std::move(c.table_uri), c.snapshot_version,
                                                std::move(c.path), c.phase, std::move(error)});
}

// Has the same shape as the function above, but its phase belongs to the deletion-vector enum, so
// display_text words it from that table and not from the file read one.
CoreError delta_scan_deletion_vector_error(DeletionVectorFileContext c, ErrorSource error) {
  return CoreError(CoreError::DeltaScanDeletionVector{std::move(c.source_name), std::move(c.table_uri),
                                                      c.snapshot_version, std::move(c.path), c.phase,
                                                      std::move(error)});
}

}  // namespace quorvel::report
