/*
 * Checks the report of a single SQL Server write, from its JSON form to its debug text. One sample
 * report, built from an identity and a progress record, is compared with a fixed JSON text, and
 * the same text is expected again inside the failure context that wraps the report. Further tests
 * change the timings and row counts of a report in place and check the status, reason and duration
 * helpers on which the JSON depends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/json.hpp"
#include "report/sql_server/write.hpp"

namespace r = quorvel::report;
using nlohmann::json;

namespace {

// The duration is fixed and not measured, so that timings can be compared for equality and printed
// into the expected JSON.
r::PhaseTimingReport timing(std::string name, std::uint64_t micros) {
  return {std::move(name), r::PhaseStatus::completed(), micros};
}

// Gives each caller a fresh report, so tests may change theirs freely. The values are tied to
// kReportJson below: whoever edits one has to edit the other.
r::MssqlWriteReport sample_report() {
  r::WriteReportIdentity id;
  id.output_name = "orders_out";
  id.target_table = {std::nullopt, "orders"};
  id.display_label = std::nullopt;
  id.connection_source = r::ConnectionSource::TargetOverride;
  id.load_mode = r::LoadMode::CreateAndLoad;
  id.output_fields = {{0, "id", "Int64", false}, {1, "name", "Utf8", true}};
  r::MssqlWriteProgress p;
  p.output_row_count = r::RowCountQuality::exact(10);
  p.target_row_count_before_write = r::RowCountQuality::exact(0);
  // Left unavailable on purpose while the other two counts are exact, so the JSON shows both
  // forms: a number, and a null value with its kind.
  p.target_row_count = r::RowCountQuality::unavailable();
  // The second timing was skipped, so it has a reason but no duration, and elapsed_micros must be
  // null and not 0.
  p.phase_timings = {timing("connect", 5), r::PhaseTimingReport::skipped("swap_target", r::ValidationReason::UnsupportedLoadMode)};
  // The numbers are input batches, input rows, output batches and output rows: two batches with 10
  // rows in total were merged into one batch.
  p.batch_shaping = {r::PhaseStatus::completed(), 2, 10, 1, 10};
  p.rows_written = 10;
  p.batches_written = 1;
  p.elapsed_ms = 42;
  p.validation_status = r::ValidationStatus::passed();
  p.partial_write_possible = false;
  p.cleanup = r::CleanupStatus::NotApplicable;
  return r::new_write_report(std::move(id), std::move(p));
}

const char* const kReportJson = R"({
  "batch_shaping": {"input_batches": 2, "input_rows": 10, "output_batches": 1, "output_rows": 10,
                    "status": {"kind": "completed", "reason": null}},
  "cleanup": "not_applicable",
  "connection": {"display_label": null},
  "connection_source": "target_override",
  "load_mode": "create_and_load",
  "output_name": "orders_out",
  "output_row_count": {"kind": "exact", "value": 10},
  "output_schema": [
    {"arrow_type": "Int64", "index": 0, "name": "id", "nullable": false},
    {"arrow_type": "Utf8", "index": 1, "name": "name", "nullable": true}
  ],
  "partial_write_possible": false,
  "phase_timings": [
    {"elapsed_micros": 5, "phase_name": "connect", "status": {"kind": "completed", "reason": null}},
    {"elapsed_micros": null, "phase_name": "swap_target", "status": {"kind": "skipped", "reason": "unsupported_load_mode"}}
  ],
  "run_mode": "execute",
  "target_row_count": {"kind": "unavailable", "value": null},
  "target_row_count_after_write": {"kind": "unavailable", "value": null},
  "target_row_count_before_write": {"kind": "exact", "value": 0},
  "target_table": {"schema": null, "table": "orders"},
  "validation_status": {"kind": "passed", "reason": null},
  "write_stats": {"batches_written": 1, "elapsed_ms": 42, "output_name": "orders_out", "rows_written": 10}
})";

TEST(WriteReport, JsonFormAndKeyOrder) {
  const auto j = r::write_report_to_json(sample_report());
  EXPECT_EQ(j, json::parse(kReportJson));
  std::vector<std::string> keys;
  // Comparing two JSON objects does not depend on the order in which their keys were written.
  // Walking the items checks the order a reader of the output will see.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_shaping", "cleanup", "connection", "connection_source", "load_mode",
                                            "output_name", "output_row_count", "output_schema",
                                            "partial_write_possible", "phase_timings", "run_mode", "target_row_count",
                                            "target_row_count_after_write", "target_row_count_before_write",
                                            "target_table", "validation_status", "write_stats"}));
  // Counts are unsigned integers in the value model.
  EXPECT_TRUE(j["write_stats"]["rows_written"].is_number_unsigned());
}

// A failure context repeats most of the report's keys at its own level and also nests the whole
// report. The test checks both places against the same expected text, then adds diagnostics and a
// cleanup error.
TEST(WriteReport, FailureContextJson) {
  r::MssqlWriteFailureContext c{r::MssqlWritePhase::WriteBatch, sample_report(), {}, std::nullopt};
  auto j = r::write_failure_context_to_json(c);
  EXPECT_EQ(j["cleanup_error"], nullptr);
  EXPECT_EQ(j["diagnostics"], json::array());
  EXPECT_EQ(j["phase"], "write_batch");
  EXPECT_EQ(j["report"], json::parse(kReportJson));
  // These two keys are found only in the nested report.
  EXPECT_FALSE(j.contains("run_mode"));
  EXPECT_FALSE(j.contains("output_schema"));
  // The 19 keys are the 15 shared with the report, listed below, plus phase, report, diagnostics
  // and cleanup_error.
  EXPECT_EQ(j.size(), 19u);
  // The shared keys equal the report's.
  auto expected = json::parse(kReportJson);
  for (const auto* key : {"batch_shaping", "cleanup", "connection", "connection_source", "load_mode", "output_name",
                          "output_row_count", "partial_write_possible", "phase_timings", "target_row_count",
                          "target_row_count_after_write", "target_row_count_before_write", "target_table",
                          "validation_status", "write_stats"}) {
    EXPECT_EQ(j[key], expected[key]) << key;
  }

  // The message holds quotes and a line break, which from_diagnostic must turn into visible
  // escapes. The backslashes in the expected text below are therefore doubled: once for the
  // escaped message and once more for JSON.
  r::Diagnostic d{r::DiagnosticSeverity::Error, r::DiagnosticCode::NullInNonNullableColumn, "null in \"id\"\n",
                  r::DiagnosticField{"id", 0}, 7};
  c.diagnostics.push_back(r::MssqlWriteDiagnostic::from_diagnostic(d));
  // A diagnostic without field and row keeps both keys, with null as their value.
  c.diagnostics.push_back(r::MssqlWriteDiagnostic::from_diagnostic(
      {r::DiagnosticSeverity::Warning, r::DiagnosticCode::PolicyApplied, "ok", std::nullopt, std::nullopt}));
  // The text is both escaped and redacted: the line break becomes a backslash and an n, and the
  // value after "Password=" is replaced while the key stays readable.
  c.with_cleanup_error("drop failed:\nPassword=hunter2");
  j = r::write_failure_context_to_json(c);
  EXPECT_EQ(j["cleanup_error"], "drop failed:\\nPassword=<redacted>");
  EXPECT_EQ(j["diagnostics"], json::parse(R"([
    {"code": "null_in_non_nullable_column", "field": {"index": 0, "name": "id"}, "message": "null in \\\"id\\\"\\n",
     "row": 7, "severity": "error"},
    {"code": "policy_applied", "field": null, "message": "ok", "row": null, "severity": "warning"}])"));
}

// Covers the three ways to change the list of timings: putting entries in front, adding them at
// the end, and replacing one by name.
TEST(WriteReport, TimingOperations) {
  auto rep = sample_report();  // timings: connect, swap_target
  rep.phase_timings = {timing("c", 1)};
  // The new entries go in front as a block and keep their own order, so c with a, b gives a, b, c
  // and not b, a, c.
  rep.prepend_phase_timings({timing("a", 1), timing("b", 2)});
  std::vector<std::string> names;
  for (const auto& t : rep.phase_timings) names.push_back(t.phase_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  rep.phase_timings = {timing("c", 1)};
  rep.append_phase_timings({timing("a", 1), timing("b", 2)});
  names.clear();
  for (const auto& t : rep.phase_timings) names.push_back(t.phase_name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));

  rep.phase_timings = {timing("connect", 1), timing("validation", 2), timing("cleanup", 3)};
  // The timing replaces the existing "validation" entry where it stands. Its duration goes from 2
  // to 99 here and to 100 in the next call, while "cleanup" stays behind it and the list keeps
  // three entries.
  rep.with_row_counts(r::RowCountQuality::exact(1), r::RowCountQuality::exact(11), r::ValidationStatus::passed(),
                      timing("validation", 99));
  rep.with_validation(r::RowCountQuality::exact(12), r::ValidationStatus::failed(), timing("validation", 100));
  ASSERT_EQ(rep.phase_timings.size(), 3u);
  EXPECT_EQ(rep.phase_timings[1], timing("validation", 100));
  // with_validation changes only the count after the write, from 11 to 12. The count before the
  // write remains the 1 set by the earlier call.
  EXPECT_EQ(rep.target_row_count_before_write, r::RowCountQuality::exact(1));
  EXPECT_EQ(rep.target_row_count, r::RowCountQuality::exact(12));
  EXPECT_EQ(rep.validation_status, r::ValidationStatus::failed());
  // Names compare exactly.
  r::upsert_phase_timing(rep.phase_timings, timing("Validation", 1));
  // "Validation" with a capital does not match the existing entry, so it is appended as a fourth.
  EXPECT_EQ(rep.phase_timings.size(), 4u);
}

TEST(WriteReport, StatusesAndReasons) {
  // Passed and failed speak for themselves and carry no reason. The four other statuses take one
  // when they are made, which the loop below checks.
  EXPECT_EQ(r::ValidationStatus::passed().reason(), std::nullopt);
  EXPECT_EQ(r::ValidationStatus::failed().reason(), std::nullopt);
  for (const auto& s : {r::ValidationStatus::disabled(r::ValidationReason::ValidationDisabled),
                        r::ValidationStatus::skipped(r::ValidationReason::DryRun),
                        r::ValidationStatus::unavailable(r::ValidationReason::CapabilityUnavailable),
                        r::ValidationStatus::required_but_failed(r::ValidationReason::MissingTargetAccess)}) {
    EXPECT_TRUE(s.reason().has_value());
  }
  const std::vector<std::string> reasons = {"validation_disabled", "dry_run", "capability_unavailable",
                                            "permission_unavailable", "prior_failure", "unsupported_load_mode",
                                            "missing_target_access", "missing_exact_output_rows", "cost_avoidance",
                                            "not_executed", "failure_before_validation"};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    // The cast ties each text to the position of its enumerator, so inserting or reordering values
    // in the enum breaks this test even when the names are right.
    EXPECT_EQ(r::to_string(static_cast<r::ValidationReason>(i)), reasons[i]);
  }
  EXPECT_EQ(r::status_to_json(r::ValidationStatus::required_but_failed(r::ValidationReason::PriorFailure)),
            json::parse(R"({"kind": "required_but_failed", "reason": "prior_failure"})"));
  EXPECT_EQ(r::status_to_json(r::PhaseStatus::not_started(r::ValidationReason::NotExecuted)),
            json::parse(R"({"kind": "not_started", "reason": "not_executed"})"));
  // An exact count of zero is a known result and must be written as 0, not as null.
  EXPECT_EQ(r::row_count_to_json(r::RowCountQuality::exact(0)), json::parse(R"({"kind": "exact", "value": 0})"));
  // The count itself holds no reason; the caller passes it in, and it is written beside the null
  // value.
  EXPECT_EQ(r::row_count_with_reason_to_json(r::RowCountQuality::unavailable(), r::ValidationReason::NotExecuted),
            json::parse(R"({"kind": "unavailable", "reason": "not_executed", "value": null})"));
  EXPECT_EQ(r::row_count_to_json(r::RowCountQuality::partial(3)), json::parse(R"({"kind": "partial", "value": 3})"));
  EXPECT_EQ(r::to_string(r::DiagnosticCode::DirectEncodingUnsupportedBatch), "direct_encoding_unsupported_batch");
  EXPECT_EQ(r::to_string(r::DiagnosticCode::UnsupportedArrowType), "unsupported_arrow_type");
}

TEST(PhaseTiming, ConstructorsAndMicroseconds) {
  using namespace std::chrono;
  // Parts of a microsecond are cut off, not rounded: 2 s and 1,999 ns give 2,000,000 + 1, although
  // the remainder is 999 ns.
  EXPECT_EQ(r::saturating_micros(seconds(2) + nanoseconds(1'999)), 2'000'001u);
  EXPECT_EQ(r::saturating_micros(nanoseconds(999)), 0u);
  // A negative duration is clamped to 0, since a plain conversion to an unsigned type would wrap
  // round to a huge number.
  EXPECT_EQ(r::saturating_micros(-seconds(1)), 0u);
  // The largest duration of the clock must pass through without overflow.
  EXPECT_EQ(r::saturating_micros(r::MonotonicClock::duration::max()),
            static_cast<std::uint64_t>(duration_cast<microseconds>(r::MonotonicClock::duration::max()).count()));
  const auto start = r::MonotonicClock::now();
  const auto done = r::PhaseTimingReport::completed("connect", start);
  EXPECT_EQ(done.status, r::PhaseStatus::completed());
  // The duration depends on real time, so only its presence can be checked.
  ASSERT_TRUE(done.elapsed_micros.has_value());
  const auto failed = r::PhaseTimingReport::failed("connect", start);
  EXPECT_EQ(failed.status, r::PhaseStatus::failed());
  const auto skipped = r::PhaseTimingReport::skipped("finalize", r::ValidationReason::DryRun);
  EXPECT_EQ(r::phase_timing_to_json(skipped),
            json::parse(R"({"elapsed_micros": null, "phase_name": "finalize",
                            "status": {"kind": "skipped", "reason": "dry_run"}})"));
}

TEST(ConnectionSummary, DebugRendering) {
  EXPECT_EQ(r::debug_string(r::MssqlConnectionSummary{}), "MssqlConnectionSummary { display_label: None }");
  // a"b is escaped once to a\"b, then quoted: a\\\"b.
  EXPECT_EQ(r::debug_string(r::MssqlConnectionSummary{"a\"b"}),
            "MssqlConnectionSummary { display_label: Some(\"a\\\\\\\"b\") }");
  // The second argument selects the form spread over several lines, indented by four spaces a
  // level and with a comma after the last field. A present label gets lines of its own inside
  // Some, while None stays on one line.
  EXPECT_EQ(r::debug_string(r::MssqlConnectionSummary{"x"}, true),
            "MssqlConnectionSummary {\n    display_label: Some(\n        \"x\",\n    ),\n}");
  EXPECT_EQ(r::debug_string(r::MssqlConnectionSummary{}, true), "MssqlConnectionSummary {\n    display_label: None,\n}");
}

TEST(WriteReport, FailureContextDebugHasFieldsInOrder) {
  r::MssqlWriteFailureContext c{r::MssqlWritePhase::Cleanup, sample_report(), {}, "x"};
  const auto text = r::debug_string(c);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the long text.
  EXPECT_EQ(text.rfind("MssqlWriteFailureContext { phase: Cleanup, report: MssqlWriteReport {", 0), 0u);
  EXPECT_LT(text.find("diagnostics: []"), text.find("cleanup_error: Some(\"x\")"));
}

}  // namespace
