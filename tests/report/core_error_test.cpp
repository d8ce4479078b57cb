/*
 * Pins down what CoreError reports for a failure: its kind, phase and display text, the JSON
 * context, and the causes beneath it. Errors are built directly, through factories such as
 * write_phase, or by map_ helpers that turn a failed std::expected into a CoreError. Text then
 * leaves through display, debug_string, context_json or source_chain, and the tests check that
 * credentials are removed on the way. source() exposes a typed cause, while source_chain() lists
 * the cause texts; some errors have only the second.
 */
#include "report/core_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace r = quorvel::report;
using r::CoreError;

namespace {

r::ErrorSource cause(std::string text) { return r::ErrorSource(std::move(text)); }

// Sets only the parts of the context these tests read: the phase, the output name and a table with
// no schema. Write errors take their phase from here, not from their kind.
r::MssqlWriteFailureContext failure(r::MssqlWritePhase phase, std::string output = "orders") {
  r::MssqlWriteFailureContext c;
  c.phase = phase;
  c.report.output_name = std::move(output);
  c.report.target_table = {std::nullopt, "t"};
  return c;
}

// One error next to the three strings it must produce. Keeping the error itself lets the loop also
// ask for its variant index.
struct Row {
  CoreError error;
  std::string kind;
  std::string phase;
  std::string display;
};

TEST(CoreError, KindPhaseAndDisplayOfEveryVariant) {
  // The URI carries user info and a query string; messages must show it with both removed, so one
  // input checks the redaction in the variants that hold a URI.
  const std::string uri = "s3://key:secret@bucket/t?sig=abc";
  const std::string shown = "s3://bucket/t";
  std::vector<Row> rows;
  // Plain configuration text keeps its tab as it is. Compare MssqlWorkflowPlanning at the end of
  // the list, where a tab comes out as a backslash and a t.
  rows.push_back({CoreError::Config{"runtime\tfailed"}, "config", "config", "configuration error: runtime\tfailed"});
  rows.push_back({CoreError::InvalidSourceName{"a b", "must not contain spaces"}, "invalid_source_name",
                  "source_config", "invalid Delta source name `a b`: must not contain spaces"});
  rows.push_back({CoreError::DuplicateSourceName{"a\nb\xC3\xA9"}, "duplicate_source_name", "source_config",
                  "duplicate Delta source name `a\\nb\\u{e9}`"});
  rows.push_back({CoreError::InvalidSourceUri{"empty"}, "invalid_source_uri", "source_config",
                  "invalid Delta source URI: empty"});
  rows.push_back({CoreError::DeltaSourceEngine{"no store"}, "delta_source_engine", "delta_source",
                  "Delta source engine error: no store"});
  // The quotes stay bare here, unlike those in a cause passed as an ErrorSource further down.
  rows.push_back({CoreError::DeltaSnapshotLoad{"version 9 \"gone\""}, "delta_snapshot_load", "delta_source",
                  "Delta snapshot load error: version 9 \"gone\""});
  rows.push_back({CoreError::DeltaProtocolCompatibility{"s", uri, 4, "reader feature `x`"},
                  "delta_protocol_compatibility", "delta_protocol",
                  "Delta protocol compatibility error for source `s` at snapshot version 4 (" + shown +
                      "): reader feature `x`"});
  rows.push_back({CoreError::DeltaSourceSchema{"s", uri, "bad"}, "delta_source_schema", "delta_source",
                  "Delta source schema error for source `s` (" + shown + "): bad"});
  rows.push_back({CoreError::DataFusionRegistration{"s", uri, "bad"}, "datafusion_registration",
                  "datafusion_registration", "DataFusion registration error for source `s` (" + shown + "): bad"});
  rows.push_back({CoreError::SqlTable{r::SqlTablePhase::PlanSql, "no table"}, "sql_table", "sql_table",
                  "SQL table error during SQL planning: no table"});
  rows.push_back({CoreError::DeltaScanProjection{"s", uri, "bad"}, "delta_scan_projection", "delta_scan",
                  "Delta scan projection error for source `s` (" + shown + "): bad"});
  rows.push_back({CoreError::DeltaScanFilter{"s", uri, "bad"}, "delta_scan_filter", "delta_scan",
                  "Delta scan filter error for source `s` (" + shown + "): bad"});
  // A cause is escaped when it enters the message, so the quotes around x gain backslashes.
  rows.push_back({CoreError::DeltaScanConstruction{"s", uri, cause("lib \"x\"")}, "delta_scan_construction",
                  "delta_scan", "Delta scan construction error for source `s` (" + shown + "): lib \\\"x\\\""});
  rows.push_back({CoreError::DeltaScanMetadataExpansion{"s", uri, 7, cause("io")}, "delta_scan_metadata_expansion",
                  "delta_scan",
                  "Delta scan metadata expansion error for source `s` at snapshot version 7 (" + shown + "): io"});
  rows.push_back({CoreError::DeltaScanFileTaskPlanning{"s", uri, 7, "p.parquet", "no size"},
                  "delta_scan_file_task_planning", "delta_scan",
                  "Delta scan file task planning error for source `s` at snapshot version 7 (" + shown +
                      "), file `p.parquet`: no size"});
  rows.push_back({CoreError::DeltaScanFileTaskPartitionPlanning{"s", uri, 7, "none"},
                  "delta_scan_file_task_partition_planning", "delta_scan",
                  "Delta scan file task partition planning error for source `s` at snapshot version 7 (" + shown +
                      "): none"});
  // File-read errors are built from a context and a separate cause. The read phase in the context
  // does not affect phase(), which stays delta_scan; it appears as words in the message.
  rows.push_back({r::delta_scan_file_read_error({"s", uri, 7, "p.parquet", r::FileReadPhase::ParquetBatchRead},
                                                cause("eof")),
                  "delta_scan_file_read", "delta_scan",
                  "Delta scan file read error for source `s` at snapshot version 7 (" + shown +
                      "), file `p.parquet` during Parquet batch read: eof"});
  rows.push_back({r::delta_scan_deletion_vector_error(
                      {"s", uri, 7, "p.parquet", r::DeletionVectorPhase::PayloadRead}, cause("crc")),
                  "delta_scan_deletion_vector", "delta_scan",
                  "Delta scan deletion-vector error for source `s` at snapshot version 7 (" + shown +
                      "), file `p.parquet` during deletion-vector payload read: crc"});
  rows.push_back({CoreError::DependencyCompatibility{"old\tlib"}, "dependency_compatibility",
                  "dependency_compatibility", "dependency compatibility error: old\tlib"});
  // The configuration phase reports config, so a bad option groups with other configuration
  // errors, while the handoff phase below reports batch_pipeline. Both rows are needed because
  // phase() depends on the value inside the variant.
  rows.push_back({CoreError::BatchPipeline{r::BatchPipelinePhase::Configuration, "batch_size", "must be > 0"},
                  "batch_pipeline", "config", "batch pipeline configuration error for option `batch_size`: must be > 0"});
  rows.push_back({CoreError::BatchPipeline{r::BatchPipelinePhase::HandoffSetup, "plan", "x"}, "batch_pipeline",
                  "batch_pipeline", "batch pipeline handoff setup error for option `plan`: x"});
  rows.push_back({CoreError::MssqlTargetConfig{"table", "must not be blank"}, "mssql_target_config",
                  "mssql_target_config", "MSSQL target configuration error for option `table`: must not be blank"});
  rows.push_back({CoreError::MissingMssqlConnection{"o"}, "missing_mssql_connection", "mssql_target_config",
                  "MSSQL target for output `o` has no effective connection"});
  rows.push_back({CoreError::InvalidMssqlOutputIdentity{"o", "selected output name must be provided"},
                  "invalid_mssql_output_identity", "mssql_schema_planning",
                  "MSSQL schema planning error for output `o`: selected output name must be provided"});
  rows.push_back({CoreError::DuplicateMssqlOutputField{"o", "id", 0, 3}, "duplicate_mssql_output_field",
                  "mssql_schema_planning",
                  "MSSQL schema planning error for output `o`: duplicate field name `id` at indexes 0 and 3"});
  // An empty diagnostic set still gives a complete message, with a count of 0.
  rows.push_back({CoreError::MssqlSchemaPlanning{"o", {}}, "mssql_schema_planning", "mssql_schema_planning",
                  "MSSQL schema planning error for output `o`: arrow-varnix returned 0 diagnostic(s)"});
  rows.push_back({CoreError::MssqlSchemaPlanningFailed{"o", cause("write phase x failed")},
                  "mssql_schema_planning_failed", "mssql_schema_planning",
                  "MSSQL schema planning error for output `o`: write phase x failed"});
  rows.push_back({CoreError::MssqlDdlTargetIdentifier{"o", cause("bad id")}, "mssql_ddl_target_identifier",
                  "mssql_ddl_planning", "MSSQL DDL planning error for output `o`: bad id"});
  rows.push_back({CoreError::MssqlDdlPlanning{"o", "m"}, "mssql_ddl_planning", "mssql_ddl_planning",
                  "MSSQL DDL planning error for output `o`: m"});
  rows.push_back({CoreError::MssqlLifecyclePlanning{"o", "m"}, "mssql_lifecycle_planning", "mssql_lifecycle_planning",
                  "MSSQL lifecycle planning error for output `o`: m"});
  // This variant holds no output name, so its message names none; the write_phase row below does.
  rows.push_back({CoreError::MssqlWrite{cause("SQL Server statement execution failed: boom")}, "mssql_write",
                  "mssql_write", "MSSQL write error: SQL Server statement execution failed: boom"});
  rows.push_back({CoreError::write_phase(failure(r::MssqlWritePhase::PrepareTargetLifecycle), "no table"),
                  "mssql_write_phase", "prepare_target_lifecycle",
                  "MSSQL write error for output `orders` during prepare target lifecycle: no table"});
  rows.push_back({CoreError::batch_schema_validation(failure(r::MssqlWritePhase::ValidateBatchSchema),
                                                     cause("value conversion failed with 2 diagnostic(s)")),
                  "mssql_batch_schema_validation", "validate_batch_schema",
                  "MSSQL write error for output `orders` during validate batch schema: value conversion failed with "
                  "2 diagnostic(s)"});
  rows.push_back({CoreError::MssqlWorkflowPlanning{"tab\there"}, "mssql_workflow_planning", "mssql_workflow_planning",
                  "MSSQL workflow planning error: tab\\there"});

  ASSERT_EQ(rows.size(), 34u);  // 33 variants, BatchPipeline twice
  std::vector<bool> seen(33, false);
  for (const auto& row : rows) {
    // Indexing by variant catches a duplicated row standing in for a forgotten one, which the row
    // count alone would miss. A new variant needs a row here and both counts raised.
    seen[row.error.index()] = true;
    EXPECT_EQ(row.error.kind(), row.kind) << row.error.variant_name();
    EXPECT_EQ(row.error.phase(), row.phase) << row.error.variant_name();
    EXPECT_EQ(row.error.display(), row.display) << row.error.variant_name();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

TEST(CoreError, WritePhaseDisplayTextsAndStrings) {
  // Each phase has an identifier form with underscores, returned by phase(), and a form with
  // spaces, used in messages. For one-word phases such as finalize the two are the same.
  const std::vector<std::pair<r::MssqlWritePhase, std::pair<std::string, std::string>>> phases = {
      {r::MssqlWritePhase::Connect, {"connect", "connect"}},
      {r::MssqlWritePhase::PrepareTargetLifecycle, {"prepare_target_lifecycle", "prepare target lifecycle"}},
      {r::MssqlWritePhase::InitializeWriter, {"initialize_writer", "initialize writer"}},
      {r::MssqlWritePhase::PollBatchStream, {"poll_batch_stream", "poll batch stream"}},
      {r::MssqlWritePhase::ValidateBatchSchema, {"validate_batch_schema", "validate batch schema"}},
      {r::MssqlWritePhase::WriteBatch, {"write_batch", "write batch"}},
      {r::MssqlWritePhase::Finalize, {"finalize", "finalize"}},
      {r::MssqlWritePhase::Validation, {"validation", "validation"}},
      {r::MssqlWritePhase::SwapTarget, {"swap_target", "swap target"}},
      {r::MssqlWritePhase::Cleanup, {"cleanup", "cleanup"}},
  };
  for (const auto& [phase, texts] : phases) {
    const auto e = CoreError::write_phase(failure(phase, "o"), "x");
    EXPECT_EQ(e.phase(), texts.first);
    EXPECT_EQ(e.display(), "MSSQL write error for output `o` during " + texts.second + ": x");
  }
}

TEST(CoreError, PhaseDisplayTexts) {
  EXPECT_EQ(r::display_text(r::SqlTablePhase::ValidateSql), "SQL validation");
  EXPECT_EQ(r::display_text(r::SqlTablePhase::RegisterDerivedAlias), "derived alias registration");
  // Listed in enumerator order, since the loop casts the index to FileReadPhase. An enumerator
  // inserted in the middle shifts the texts after it, so the list must change at the same
  // position; one added at the end needs a new entry to be covered.
  const std::vector<std::string> file_read = {
      "table URI parsing", "file metadata conversion", "file path resolution", "object store engine construction",
      "Parquet read setup", "Parquet batch read", "row-index generation", "physical predicate evaluation",
      "Arrow conversion", "physical-to-logical transform application", "unsupported read mode",
      "deletion-vector predicate read rejection", "deletion-vector masking"};
  for (std::size_t i = 0; i < file_read.size(); ++i) {
    EXPECT_EQ(r::display_text(static_cast<r::FileReadPhase>(i)), file_read[i]);
  }
  // Same scheme for DeletionVectorPhase. Its first two texts also occur in the file-read list, but
  // the positions differ: object store construction is index 1 here and 3 there.
  const std::vector<std::string> dv = {"table URI parsing", "object store engine construction",
                                       "deletion-vector descriptor access", "deletion-vector payload read",
                                       "selection-vector length mismatch", "selection-vector exhaustion"};
  for (std::size_t i = 0; i < dv.size(); ++i) EXPECT_EQ(r::display_text(static_cast<r::DeletionVectorPhase>(i)), dv[i]);
}

TEST(CoreError, ContextAndSource) {
  const CoreError snapshot = CoreError::DeltaSnapshotLoad{"missing _delta_log \"x\""};
  ASSERT_TRUE(snapshot.context_json());
  // Compared as parsed JSON, so spacing and key order do not matter. The backslashes before the
  // quotes are the JSON text's own escaping; the stored string has the quotes bare.
  EXPECT_EQ(*snapshot.context_json(), nlohmann::json::parse(R"({"cause": "missing _delta_log \"x\""})"));
  EXPECT_FALSE(CoreError(CoreError::Config{"x"}).context_json());

  const auto write = CoreError::write_phase(failure(r::MssqlWritePhase::Finalize), "m");
  ASSERT_TRUE(write.context_json());
  EXPECT_EQ((*write.context_json())["phase"], "finalize");
  EXPECT_EQ((*write.context_json())["output_name"], "orders");
  // A plain message is not a cause, so source() is null.
  EXPECT_EQ(write.source(), nullptr);

  // A local type with display() is enough for ErrorSource::of, which keeps the object and not just
  // its text.
  struct WriterError {
    int code;
    std::string display() const { return "writer says " + std::to_string(code); }
  };
  const auto batch =
      CoreError::batch_schema_validation(failure(r::MssqlWritePhase::WriteBatch), r::ErrorSource::of(WriterError{5}));
  ASSERT_NE(batch.source(), nullptr);
  EXPECT_EQ(batch.source()->display(), "writer says 5");
  // get returns the stored object when asked for its own type; asking for int gives null instead
  // of a conversion.
  ASSERT_NE(batch.source()->get<WriterError>(), nullptr);
  EXPECT_EQ(batch.source()->get<WriterError>()->code, 5);
  EXPECT_EQ(batch.source()->get<int>(), nullptr);
  EXPECT_EQ(CoreError(CoreError::Config{"x"}).source(), nullptr);
}

TEST(CoreError, SecretsNeverReachTheMessageOrDebugForm) {
  const CoreError config = CoreError::Config{"cannot parse Server=h;Password=hunter2;"};
  // Only the value is cut: the key name and the text around it stay, so the message can still be
  // used for diagnosis.
  EXPECT_EQ(config.display(), "configuration error: cannot parse Server=h;Password=<redacted>;");
  EXPECT_EQ(config.debug_string().find("hunter2"), std::string::npos);
  const CoreError snap = CoreError::DeltaSnapshotLoad{"GET https://acct/x?sig=topsecret failed"};
  EXPECT_EQ(snap.display().find("topsecret"), std::string::npos);
  // The JSON context is a second way out for the same text, so it needs its own check.
  EXPECT_EQ(snap.context_json()->dump().find("topsecret"), std::string::npos);
  const CoreError proto = CoreError::DeltaProtocolCompatibility{"s", "https://u:pw@h/t", 1, "x"};
  EXPECT_EQ(proto.debug_string().find("pw@"), std::string::npos);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the debug text open.
  EXPECT_EQ(proto.debug_string().rfind("DeltaProtocolCompatibility { source_name: \"s\"", 0), 0u);
}

TEST(CoreError, ConversionHelpersPassSuccessAndWrapFailure) {
  // Success must pass through with its value; the source name and URI matter only on failure.
  std::expected<int, r::ErrorSource> ok = 5;
  auto mapped = r::map_scan_construction_error(std::move(ok), "s", "u");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, 5);

  // This helper is given a std::string error, while the other two are given an ErrorSource. The
  // path `/t` has no credentials and is shown unchanged.
  std::expected<int, std::string> bad = std::unexpected(std::string("boom"));
  auto m2 = r::map_metadata_expansion_error(std::move(bad), "s", "/t", 3);
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().kind(), "delta_scan_metadata_expansion");
  EXPECT_EQ(m2.error().display(),
            "Delta scan metadata expansion error for source `s` at snapshot version 3 (/t): boom");

  std::expected<int, r::ErrorSource> bad3 = std::unexpected(r::ErrorSource("mask"));
  auto m3 = r::map_file_read_error(std::move(bad3), {"s", "/t", 1, "f", r::FileReadPhase::DeletionVectorMasking});
  ASSERT_FALSE(m3);
  // get_if reaches the concrete variant, so callers can test the phase itself instead of parsing
  // the message.
  const auto* read = m3.error().get_if<CoreError::DeltaScanFileRead>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->phase, r::FileReadPhase::DeletionVectorMasking);
}

}  // namespace

namespace {

// A writer-like error with its own chain.
struct ChainedError {
  std::vector<std::string> lines;
  std::string display() const { return lines.front(); }
  // Includes the display line as its first entry, so the chain starts with the error itself and
  // not with what is beneath it.
  std::vector<std::string> chain_lines() const { return lines; }
};

}  // namespace

// The source chain is what lies beneath the message: escaped, credential values removed, innermost last.
TEST(CoreError, SourceChainOfEveryFamily) {
  // The first diagnostic has a field and no row, the second a row and no field, so both optional
  // parts of the line format are covered.
  r::Diagnostic tz;
  tz.code = r::DiagnosticCode::ProfileDependentConversion;
  tz.message = "timezone-aware timestamps require a timezone policy";
  tz.field = r::DiagnosticField{"ts", 2};
  r::Diagnostic other;
  other.code = r::DiagnosticCode::UnsupportedArrowType;
  other.message = "no";
  other.row = 7;
  // Each diagnostic becomes one chain line in the order given; here they are siblings, not causes
  // of each other.
  const CoreError planning = CoreError::MssqlSchemaPlanning{"x", r::DiagnosticSet{{tz, other}}};
  EXPECT_EQ(planning.source_chain(),
            (std::vector<std::string>{"profile_dependent_conversion in column `ts` (field 2): timezone-aware timestamps "
                                      "require a timezone policy",
                                      "unsupported_arrow_type, row 7: no"}));

  // The last line mixes what must be escaped or removed: quotes, a newline, a non-ASCII letter and
  // a credential. The newline must come out as an escape, or one cause would spread over two
  // lines.
  const auto server = r::ErrorSource::of(ChainedError{
      {"write phase finalize failed", "varnix operation failed",
       "SQL Server error 50000, state 1, class 16, line 1: bad \"row\"\nnext line \xC3\xA9 password=hunter2"}});
  const auto finalize = CoreError::write_phase(failure(r::MssqlWritePhase::Finalize), "write phase finalize failed", server);
  EXPECT_EQ(finalize.source_chain(),
            (std::vector<std::string>{"write phase finalize failed", "varnix operation failed",
                                      "SQL Server error 50000, state 1, class 16, line 1: bad \\\"row\\\"\\nnext line "
                                      "\\u{e9} password=<redacted>"}));
  EXPECT_EQ(finalize.source(), nullptr);  // the cause shows only in the chain

  // Here the cause is the writer's error itself, so its display `a` opens the chain.
  const auto batch = CoreError::batch_schema_validation(failure(r::MssqlWritePhase::ValidateBatchSchema),
                                                        r::ErrorSource::of(ChainedError{{"a", "b"}}));
  EXPECT_EQ(batch.source_chain(), (std::vector<std::string>{"a", "b"}));

  // A stream's error under a poll failure: its display is the message, its own chain the cause.
  const CoreError read = r::delta_scan_file_read_error({"s", "/t", 1, "p.parquet", r::FileReadPhase::ParquetBatchRead},
                                                       cause("corrupt page"));
  // cause_below() leaves out the read error's own display, which is already the message. Passing
  // the whole error would show that text twice.
  const auto poll = CoreError::write_phase(failure(r::MssqlWritePhase::PollBatchStream), read.display(), read.cause_below());
  EXPECT_EQ(poll.source_chain(), std::vector<std::string>{"corrupt page"});
  // Nested whole, the same error gives two entries: the full read message, then `corrupt page`.
  EXPECT_EQ(r::ErrorSource::of(read).chain().size(), 2U);  // nested as a cause: its display, then its chain

  // The object store's refusal under the fixed message, escaped like every cause.
  const CoreError engine = CoreError::DeltaSourceEngine{"object store engine could not be constructed",
                                                        cause("S3 storage option `k\xC3\xA9` is not a flag")};
  // The cause stays out of the message; readers find it in the chain.
  EXPECT_EQ(engine.display(), "Delta source engine error: object store engine could not be constructed");
  EXPECT_EQ(engine.source_chain(), std::vector<std::string>{"S3 storage option `k\\u{e9}` is not a flag"});
  EXPECT_EQ(engine.source(), nullptr);
  EXPECT_TRUE(CoreError(CoreError::DeltaSourceEngine{"cancelled"}).source_chain().empty());

  EXPECT_TRUE(CoreError(CoreError::Config{"x"}).source_chain().empty());
  // With no cause beneath, the result is empty and tests as false.
  EXPECT_FALSE(CoreError(CoreError::Config{"x"}).cause_below());
  EXPECT_TRUE(CoreError::write_phase(failure(r::MssqlWritePhase::Finalize), "m").source_chain().empty());
}
