/*
 * Checks how write diagnostics are collected and printed, and how write errors report their phase,
 * codes, sources and chain of causes. Small helpers build diagnostics and value conversion errors,
 * which the tests wrap in write phases or compare directly. Most expectations are exact strings,
 * so a change to wording, order or punctuation in these texts shows up here. The last test follows
 * whole chains from the outer phase down to the server's error or the individual findings.
 */
#include <gtest/gtest.h>

#include "arrow_mssql/diagnostic.hpp"
#include "arrow_mssql/error.hpp"

namespace quorvel::arrow_mssql {
namespace {

// The message is a fixed dummy, since the tests using this helper look at codes, severities and
// fields. Severity is set afterwards because error_diagnostic takes only a code and a message.
Diagnostic diag(DiagnosticCode code, DiagnosticSeverity severity = DiagnosticSeverity::Error) {
  Diagnostic d = error_diagnostic(code, "m");
  d.severity = severity;
  return d;
}

// Keeps the order and the duplicates of the given codes, which the phase and code list tests rely
// on. An empty list gives an error without diagnostics.
MssqlWriteError value_conversion(std::initializer_list<DiagnosticCode> codes) {
  DiagnosticSet set;
  for (auto c : codes) push(set, diag(c));
  return MssqlWriteError::ValueConversion{set};
}

// An empty set and a set of warnings do not count as errors. The single error is pushed between
// two warnings, so a check of only the first or last entry would fail.
TEST(Diagnostics, HasErrorsNeedsOneError) {
  DiagnosticSet set;
  EXPECT_FALSE(has_errors(set));
  push(set, diag(DiagnosticCode::PolicyApplied, DiagnosticSeverity::Warning));
  EXPECT_FALSE(has_errors(set));
  push(set, diag(DiagnosticCode::SchemaMismatch));
  push(set, diag(DiagnosticCode::PolicyApplied, DiagnosticSeverity::Warning));
  EXPECT_TRUE(has_errors(set));
}

TEST(Diagnostics, FieldsAreReplaced) {
  Diagnostic d = with_field(diag(DiagnosticCode::SchemaMismatch), FieldRef{"old", 1});
  // The row is set before the second with_field call to show that replacing the field leaves the
  // other members alone.
  d.row = 4;
  d = with_field(std::move(d), FieldRef{"new", 2});
  EXPECT_EQ(d.field, (FieldRef{"new", 2}));
  EXPECT_EQ(d.row, 4u);

  std::vector<Diagnostic> none;
  attach_field_to_diagnostics(none, 3, "c");
  EXPECT_TRUE(none.empty());
  // One entry already has a field and the other has none; both must end up with the new one, while
  // their codes and order stay the same.
  std::vector<Diagnostic> list = {with_field(diag(DiagnosticCode::ValueTooLong), FieldRef{"x", 9}),
                                  diag(DiagnosticCode::NonFiniteFloat)};
  attach_field_to_diagnostics(list, 3, "c");
  for (const auto& e : list) EXPECT_EQ(e.field, (FieldRef{"c", 3}));
  EXPECT_EQ(list[0].code, DiagnosticCode::ValueTooLong);
  EXPECT_EQ(list[1].code, DiagnosticCode::NonFiniteFloat);
}

// The names are kept in one comma-separated string, so uniqueness has to be tested per item and
// not by substring search. The comparison is also case-sensitive, which is why Int is added next
// to int.
TEST(Diagnostics, PushUniqueName) {
  std::string list;
  push_unique_name(list, "utf8");
  EXPECT_EQ(list, "utf8");
  push_unique_name(list, "utf8");
  EXPECT_EQ(list, "utf8");
  push_unique_name(list, "int32");
  EXPECT_EQ(list, "utf8,int32");
  push_unique_name(list, "int");  // a prefix of an item is still a new name
  EXPECT_EQ(list, "utf8,int32,int");
  push_unique_name(list, "Int");
  EXPECT_EQ(list, "utf8,int32,int,Int");
}

TEST(Diagnostics, TextForms) {
  EXPECT_EQ(code_text(DiagnosticCode::DirectEncodingUnsupportedBatch), "DirectEncodingUnsupportedBatch");
  EXPECT_EQ(code_report_name(DiagnosticCode::DirectEncodingUnsupportedBatch), "direct_encoding_unsupported_batch");
  EXPECT_EQ(code_report_name(DiagnosticCode::UnsupportedArrowType), "unsupported_arrow_type");
  // Pins the numeric value of the code, so inserting or reordering enumerators before it makes
  // this fail.
  EXPECT_EQ(static_cast<int>(DiagnosticCode::DirectEncodingUnsupportedBatch), 21);
  Diagnostic d = with_field(error_diagnostic(DiagnosticCode::SchemaMismatch, "a \"b\""), FieldRef{"c", 1});
  // The printed order is index and then name, although FieldRef is initialised with the name
  // first. Quotes in the message are escaped, and optional members print as Some(...) or None.
  EXPECT_EQ(debug_text(d),
            "Diagnostic { severity: Error, code: SchemaMismatch, message: \"a \\\"b\\\"\", field: Some(FieldRef { "
            "index: 1, name: \"c\" }), row: None }");
}

TEST(WriteError, NestedPhasesLookThrough) {
  MssqlWriteError inner = value_conversion({DiagnosticCode::NullInNonNullableColumn});
  // Each wrap starts from a copy, so the unwrapped errors stay usable.
  MssqlWriteError once = MssqlWriteError(inner).with_write_phase(WritePhase::ValueConversion);
  MssqlWriteError twice = MssqlWriteError(once).with_write_phase(WritePhase::PacketWrite);
  EXPECT_EQ(twice.display(), "write phase packet_write failed");
  // Kept in a named variable because std::get_if needs the address of a variant that outlives the
  // returned pointer. The same holds for inner_source below.
  const auto outer_source = twice.source();
  const auto* src = std::get_if<const MssqlWriteError*>(&outer_source);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ((*src)->display(), "write phase value_conversion failed");
  const auto inner_source = (*src)->source();
  const auto* src2 = std::get_if<const MssqlWriteError*>(&inner_source);
  ASSERT_NE(src2, nullptr);
  EXPECT_EQ((*src2)->display(), "value conversion failed with 1 diagnostic(s)");
  // The kind text and the codes come from the innermost error through both wrappers, but the
  // failure phase is that of the outermost wrapper. Unwrapped, this null diagnostic would give
  // ValueConversion.
  EXPECT_EQ(twice.kind_text(), "value conversion failed with diagnostics");
  EXPECT_EQ(twice.diagnostic_codes(), "NullInNonNullableColumn");
  EXPECT_EQ(twice.batch_failure_phase(), WritePhase::PacketWrite);
}

TEST(WriteError, DisplayCountsDiagnostics) {
  DiagnosticSet three;
  for (int i = 0; i < 3; ++i) push(three, diag(DiagnosticCode::UnsupportedArrowType));
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::Planning{three}).display(), "write planning failed with 3 diagnostic(s)");
  // A default-built payload holds an empty set, and the count is still printed.
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::Planning{}).display(), "write planning failed with 0 diagnostic(s)");
}

TEST(WriteError, BatchFailurePhase) {
  // One code other than SchemaMismatch is enough to place the failure in value conversion, even
  // when a SchemaMismatch comes first.
  EXPECT_EQ(value_conversion({DiagnosticCode::SchemaMismatch, DiagnosticCode::NullInNonNullableColumn}).batch_failure_phase(),
            WritePhase::ValueConversion);
  EXPECT_EQ(value_conversion({DiagnosticCode::SchemaMismatch, DiagnosticCode::SchemaMismatch}).batch_failure_phase(),
            WritePhase::BatchSchemaValidation);
  // An empty set has no code other than SchemaMismatch, so it falls on the schema validation side.
  EXPECT_EQ(value_conversion({}).batch_failure_phase(), WritePhase::BatchSchemaValidation);
  // Planning, identifier and statement errors give no more specific phase and report the general
  // batch write.
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::Planning{}).batch_failure_phase(), WritePhase::BatchWrite);
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::InvalidIdentifier{"x"}).batch_failure_phase(), WritePhase::BatchWrite);
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::SqlExecution{tds::TdsError::protocol("x")}).batch_failure_phase(),
            WritePhase::BatchWrite);
  // An unavailable backend is counted under direct encoding, the same phase as a direct encoding
  // error with no findings.
  EXPECT_EQ(backend_not_implemented(WriteBackend::Auto).batch_failure_phase(), WritePhase::DirectEncoding);
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::DirectEncoding{}).batch_failure_phase(), WritePhase::DirectEncoding);
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::Varnix{tds::TdsError::protocol("x")}).batch_failure_phase(),
            WritePhase::PacketWrite);
}

TEST(WriteError, DiagnosticCodes) {
  // Duplicates stay in this list, unlike in push_unique_name, so it shows one code per finding.
  EXPECT_EQ(value_conversion({DiagnosticCode::SchemaMismatch, DiagnosticCode::SchemaMismatch}).diagnostic_codes(),
            "SchemaMismatch,SchemaMismatch");
  // This error kind still reports a code of its own, while a client error has none and gives an
  // empty string.
  EXPECT_EQ(backend_not_implemented(WriteBackend::Auto).diagnostic_codes(), "BackendUnavailable");
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::Varnix{tds::TdsError::protocol("x")}).diagnostic_codes(), "");
}

TEST(WriteError, DisplayTexts) {
  EXPECT_EQ(backend_not_implemented(WriteBackend::DirectFramedBulk).display(),
            "write backend DirectFramedBulk is unavailable: bulk writer execution is not implemented yet");
  MssqlWriteError ics = MssqlWriteError::InvalidConnectionString{};
  EXPECT_EQ(ics.display(), "SQL Server connection string is invalid");
  EXPECT_EQ(ics.debug_string(), "InvalidConnectionString");
  // With no underlying cause, the source variant holds monostate; the statement error below
  // exposes its client error instead.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ics.source()));
  MssqlWriteError sql = MssqlWriteError::SqlExecution{tds::TdsError::protocol("bad token")};
  // The display text appends the full text of the client error, including its own prefix. The kind
  // text further down leaves the cause out and is worded differently.
  EXPECT_EQ(sql.display(), "SQL Server statement execution failed: Protocol error: bad token");
  EXPECT_TRUE(std::holds_alternative<const tds::TdsError*>(sql.source()));
  EXPECT_EQ(sql.kind_text(), "SQL statement execution failed");
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::InvalidCompatibilityLevel{90}).display(), "invalid compatibility level 90");
  // The UTF-8 error carries no text of its own, so the line ends with its fixed name.
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::Varnix{tds::TdsError::utf8()}).display(),
            "varnix operation failed: UTF-8 error");
  EXPECT_EQ(display_name(WritePhase::TargetMetadataValidation), "target_metadata_validation");
  EXPECT_EQ(debug_name(WritePhase::TargetMetadataValidation), "TargetMetadataValidation");
  // The phase prints as its enumerator name here, while display() uses the lower-case form with
  // underscores.
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::ValueConversion{}).with_write_phase(WritePhase::Finalize).debug_string(),
            "WritePhaseContext { phase: Finalize, source: ValueConversion { diagnostics: DiagnosticSet { diagnostics: "
            "[] } } }");
}

// The chain under a failed write: each level once, the server's error with its number, state, class
// and line last, every finding with its code, column and row.
TEST(WriteError, ChainLinesEndWithTheInnermostCause) {
  tds::TokenError token;
  token.code = 4815;
  token.state = 1;
  token.class_ = 16;
  token.line = 1;
  token.message = "Received an invalid column length from the bcp client for colid 2.";
  const MssqlWriteError finalize =
      MssqlWriteError(MssqlWriteError::Varnix{tds::TdsError::server(token)}).with_write_phase(WritePhase::Finalize);
  // The middle line stops before the cause, because the next line gives it in full; otherwise the
  // server text would appear twice. That last line has its own layout and leaves out the server
  // and procedure names, which were not set here.
  EXPECT_EQ(finalize.chain_lines(),
            (std::vector<std::string>{"write phase finalize failed", "varnix operation failed",
                                      "SQL Server error 4815, state 1, class 16, line 1: Received an invalid column "
                                      "length from the bcp client for colid 2."}));

  // This finding has a column and a row and the next one has neither, so the two lines show that
  // each part is printed only when present. Codes use their report names, such as value_too_long.
  Diagnostic d = with_field(error_diagnostic(DiagnosticCode::ValueTooLong, "value is 12 bytes, limit 8"), FieldRef{"code", 3});
  d.row = 41;
  DiagnosticSet set;
  push(set, d);
  push(set, error_diagnostic(DiagnosticCode::SchemaMismatch, "count differs"));
  const MssqlWriteError conversion =
      MssqlWriteError(MssqlWriteError::ValueConversion{set}).with_write_phase(WritePhase::ValueConversion);
  EXPECT_EQ(conversion.chain_lines(),
            (std::vector<std::string>{"write phase value_conversion failed", "value conversion failed with 2 diagnostic(s)",
                                      "value_too_long in column `code` (field 3), row 41: value is 12 bytes, limit 8",
                                      "schema_mismatch: count differs"}));

  // Direct encoding has no Python path that real data reaches (every plannable mapping encodes); its
  // findings travel the same way.
  DiagnosticSet direct;
  // A column without a row prints the field part alone.
  push(direct, with_field(error_diagnostic(DiagnosticCode::DirectEncodingUnsupportedMapping, "not encodable"),
                          FieldRef{"v", 0}));
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::DirectEncoding{direct}).with_write_phase(WritePhase::TargetMetadataValidation)
                .chain_lines(),
            (std::vector<std::string>{"write phase target_metadata_validation failed",
                                      "direct encoding failed with 1 diagnostic(s)",
                                      "direct_encoding_unsupported_mapping in column `v` (field 0): not encodable"}));

  // A client error that is not a server token ends the chain with its ordinary display text.
  const MssqlWriteError io = MssqlWriteError::ConnectionClientSetup{tds::TdsError::io(tds::IoKind::TimedOut, "timed out")};
  EXPECT_EQ(io.chain_lines(), (std::vector<std::string>{"SQL Server client setup failed",
                                                        "An error occured during the attempt of performing I/O: timed out"}));
  // With no cause and no findings, the chain is a single line that equals the error's own message.
  EXPECT_EQ(MssqlWriteError(MssqlWriteError::InvalidIdentifier{"empty"}).chain_lines(),
            std::vector<std::string>{"invalid identifier: empty"});
}

}  // namespace
}  // namespace quorvel::arrow_mssql
