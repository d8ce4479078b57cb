// write_all, dry-run and source scan reports against JSON written from their tables.
#include <gtest/gtest.h>

#include "report/dry_run.hpp"
#include "report/source_scan.hpp"
#include "report/write_all.hpp"

namespace r = quorvel::report;
using nlohmann::json;

namespace {

// Gives the failure and skip tests an output that has only a name of its own. The other values
// come back in the expected JSON as schema "dbo", table "t", "context_default" and "replace", so a
// change here has to be made there too.
r::MssqlOutputIdentity identity(std::string name) {
  return {std::move(name), {"dbo", "t"}, std::nullopt, r::ConnectionSource::ContextDefault, r::LoadMode::Replace};
}

// Makes a completed timing with a fixed duration instead of one read from a clock, so whole
// timings can be compared for equality.
r::PhaseTimingReport timing(std::string name, std::uint64_t us) { return {std::move(name), r::PhaseStatus::completed(), us}; }

// Builds the report of a successful write without reading a clock, so two calls with the same name
// give equal reports. The tests rely on this when they call it a second time to get the expected
// value.
r::MssqlWriteReport ok_report(std::string name) {
  r::WriteReportIdentity id{name, {"dbo", "t"}, std::nullopt, r::ConnectionSource::ContextDefault,
                            r::LoadMode::Replace, {}};
  r::MssqlWriteProgress p;
  // Progress fields not set here keep their defaults. The exact count of 5 is what the JSON of a
  // succeeded output has to show.
  p.target_row_count = r::RowCountQuality::exact(5);
  p.validation_status = r::ValidationStatus::passed();
  return r::new_write_report(std::move(id), std::move(p));
}

// A run with no outputs counts as a success: all_succeeded is true while each count is 0. The
// whole object is compared, so an added or missing key fails here even when its value would be
// empty.
TEST(WriteAllReport, EmptyRun) {
  r::WriteAllReport rep;
  // A plan without caching still carries its reason, and its empty lists are written as [] and not
  // left out.
  rep.cache = r::CachePlanReport::no_cache(r::NoCacheReason::FewerThanTwoOutputs, {});
  const auto j = r::write_all_report_to_json(rep);
  EXPECT_EQ(j, json::parse(R"({
    "all_succeeded": true,
    "cache": {"aliases": [], "kind": "no_cache", "reason": "fewer_than_two_outputs", "skipped_candidates": []},
    "failed_count": 0, "output_count": 0, "phase_timings": [], "skipped_count": 0, "sources": [],
    "succeeded_count": 0,
    "workflow": {"all_succeeded": true, "failed_count": 0, "output_count": 0, "outputs": [], "skipped_count": 0,
                 "succeeded_count": 0}})"));
}

// Runs one outcome of each kind through the report: the first output succeeds, the second fails
// and the third is skipped because of it. This gives counts of 1, 1 and 1 out of 3, and
// all_succeeded turns false.
TEST(WriteAllReport, SecondOfThreeFails) {
  r::WriteAllReport rep;
  rep.outputs.push_back(r::WriteAllOutputSucceeded{ok_report("first")});
  // The message mixes quotes with a non-ASCII letter, given as its two UTF-8 bytes, so that the
  // escaping of both can be seen in the error text. This kind of error brings no write context
  // along.
  const r::CoreError stream_error = r::CoreError::BatchPipeline{r::BatchPipelinePhase::HandoffSetup, "plan",
                                                                "cannot open \"caf\xC3\xA9\""};
  // With no context to take values from, the failure entry falls back to unavailable counts and to
  // shaping that has not started. The timing handed in here is the only one it lists.
  rep.outputs.push_back(r::write_all_failure_from_error(identity("se\"cond"), stream_error, {timing("output_planning", 3)}));
  // Takes the name of the output that failed as well as its own identity, because the skip reason
  // has to say which output caused it. The quote in that name also tests escaping in the JSON
  // text.
  rep.outputs.push_back(r::write_all_skipped_after_failure(identity("third"), "se\"cond", {}));
  rep.cache = r::CachePlanReport::disabled();
  // These timings belong to the run as a whole and appear at the top level, apart from the
  // phase_timings inside each output.
  rep.with_phase_timings({r::PhaseTimingReport::skipped("cache_planning", r::ValidationReason::NotExecuted)});
  const auto j = r::write_all_report_to_json(rep);

  EXPECT_EQ(j["succeeded_count"], 1);
  EXPECT_EQ(j["failed_count"], 1);
  EXPECT_EQ(j["skipped_count"], 1);
  EXPECT_EQ(j["all_succeeded"], false);
  EXPECT_EQ(j["workflow"]["output_count"], 3);
  // A disabled cache has a null reason, unlike the no_cache kind, which names one. The keys are
  // the same in both.
  EXPECT_EQ(j["cache"], json::parse(R"({"aliases": [], "kind": "disabled", "reason": null, "skipped_candidates": []})"));
  EXPECT_EQ(j["phase_timings"], json::parse(R"([{"elapsed_micros": null, "phase_name": "cache_planning",
                                                 "status": {"kind": "skipped", "reason": "not_executed"}}])"));

  const auto& outs = j["workflow"]["outputs"];
  EXPECT_EQ(outs[0]["kind"], "succeeded");
  EXPECT_EQ(outs[0]["target_row_count"], json::parse(R"({"kind": "exact", "value": 5})"));
  // The full write report is nested unchanged under "report", while values such as the target row
  // count are repeated beside it in the entry.
  EXPECT_EQ(outs[0]["report"], r::write_report_to_json(ok_report("first")));
  // The size check catches an extra key, which the lookups by name above would not notice.
  EXPECT_EQ(outs[0].size(), 11u);

  // A failure before the write started.
  const json failure_shared = json::parse(R"({
    "batch_shaping": {"input_batches": 0, "input_rows": 0, "output_batches": 0, "output_rows": 0,
                      "status": {"kind": "not_started", "reason": "not_executed"}},
    "connection_source": "context_default", "load_mode": "replace", "output_name": "se\"cond",
    "output_row_count": {"kind": "unavailable", "value": null},
    "phase_timings": [{"elapsed_micros": 3, "phase_name": "output_planning", "status": {"kind": "completed", "reason": null}}],
    "target_row_count": {"kind": "unavailable", "value": null},
    "target_table": {"schema": "dbo", "table": "t"},
    "validation_status": {"kind": "skipped", "reason": "failure_before_validation"}})");
  // The nine shared keys occur twice in a failed entry: once at its own level and once inside the
  // nested failure object. Both expected values start from the same copy, so the two levels cannot
  // drift apart unnoticed.
  json expected_failure = failure_shared;
  // The key stays present with null when the error carried no write context, so a reader can tell
  // a failure outside the write from one inside it.
  expected_failure["context"] = nullptr;
  // The display holds the name escaped (\") and the message escaped; the whole is escaped again.
  expected_failure["error"] =
      "batch pipeline handoff setup error for option `plan`: cannot open \\\\\\\"caf\\\\u{e9}\\\\\\\"";
  // The outer level adds only "kind" and the nested object; the error text and the context are
  // found in the nested object alone.
  json expected_entry = failure_shared;
  expected_entry["kind"] = "failure";
  expected_entry["failure"] = expected_failure;
  EXPECT_EQ(outs[1], expected_entry);

  const auto& skipped = outs[2];
  // No timings were passed for this output, yet three skipped phases are expected below. They are
  // filled in by the call that makes the skipped outcome, with null durations since nothing ran.
  EXPECT_EQ(skipped["kind"], "skipped");
  EXPECT_EQ(skipped["skipped"]["reason"], json::parse(R"({"failed_output_name": "se\"cond", "kind": "previous_output_failed"})"));
  // The reason here is prior_failure, whereas the output that failed itself has
  // failure_before_validation. The two separate an output that was not tried from one that was
  // tried and stopped early.
  EXPECT_EQ(skipped["validation_status"], json::parse(R"({"kind": "skipped", "reason": "prior_failure"})"));
  EXPECT_EQ(skipped["batch_shaping"]["status"], json::parse(R"({"kind": "skipped", "reason": "prior_failure"})"));
  EXPECT_EQ(skipped["phase_timings"], json::parse(R"([
    {"elapsed_micros": null, "phase_name": "output_stream_setup", "status": {"kind": "skipped", "reason": "prior_failure"}},
    {"elapsed_micros": null, "phase_name": "sql_write", "status": {"kind": "skipped", "reason": "prior_failure"}},
    {"elapsed_micros": null, "phase_name": "validation", "status": {"kind": "skipped", "reason": "prior_failure"}}])"));
  // For a skipped output these keys are absent, not null: the error belongs to the output that
  // failed, and the skip reason refers to it by name.
  EXPECT_FALSE(skipped["skipped"].contains("error"));
  EXPECT_FALSE(skipped["skipped"].contains("context"));
  EXPECT_EQ(skipped["skipped"].size(), 10u);
  // Totals at the top equal those under "workflow".
  for (const auto* k : {"all_succeeded", "failed_count", "output_count", "skipped_count", "succeeded_count"}) {
    // The key is streamed into the message because a failing comparison in the loop would
    // otherwise not say which total differs.
    EXPECT_EQ(j[k], j["workflow"][k]) << k;
  }
}

// Covers a failure raised during the write, where the error carries a context with a partly filled
// report. The counts and the shaping are taken from that report, and its timings are merged with
// those of the caller.
TEST(WriteAllReport, FailureWithContextMergesTimings) {
  r::MssqlWriteFailureContext ctx;
  ctx.phase = r::MssqlWritePhase::WriteBatch;
  ctx.report = ok_report("o");
  // The counts differ from the defaults and from each other (partial 7, exact 9), so a value that
  // was not copied, or was copied into the wrong field, shows up.
  ctx.report.output_row_count = r::RowCountQuality::partial(7);
  ctx.report.target_row_count = r::RowCountQuality::exact(9);
  ctx.report.validation_status = r::ValidationStatus::skipped(r::ValidationReason::PriorFailure);
  // After the status come input batches, input rows, output batches and output rows. Four
  // different numbers make a swapped pair visible.
  ctx.report.batch_shaping = {r::PhaseStatus::failed(), 1, 2, 3, 4};
  // One name, "output_planning", also occurs in the caller's list with another duration, and
  // "connect" occurs only here. Together they cover both branches of the merge.
  ctx.report.phase_timings = {timing("output_planning", 99), timing("connect", 1)};
  // ctx is handed over as an lvalue because the checks below still compare against it.
  const auto error = r::CoreError::write_phase(ctx, "boom");
  // The merge keeps the caller's order, replaces an entry of the same name with the one from the
  // context and appends the rest. So [output_planning 3, x 4] with [output_planning 99, connect 1]
  // becomes [output_planning 99, x 4, connect 1].
  const auto f = r::write_all_failure_from_error(identity("o"), error, {timing("output_planning", 3), timing("x", 4)});
  ASSERT_TRUE(f.context.has_value());
  EXPECT_EQ(f.output_row_count, r::RowCountQuality::partial(7));
  EXPECT_EQ(f.target_row_count, r::RowCountQuality::exact(9));
  EXPECT_EQ(f.batch_shaping, ctx.report.batch_shaping);
  // The size has to be asserted first, since the next lines index into the vector and would read
  // past its end if the merge dropped an entry.
  ASSERT_EQ(f.phase_timings.size(), 3u);
  EXPECT_EQ(f.phase_timings[0], timing("output_planning", 99));
  EXPECT_EQ(f.phase_timings[1], timing("x", 4));
  EXPECT_EQ(f.phase_timings[2], timing("connect", 1));
  const auto j = r::write_all_failure_to_json(f);
  EXPECT_EQ(j["context"], r::write_failure_context_to_json(ctx));
  // Output name and phase in the text come from the context, with the phase in words ("write
  // batch") and not in its JSON form "write_batch".
  EXPECT_EQ(j["error"], "MSSQL write error for output `o` during write batch: boom");
}

// Checks how a plan and its rejected candidates are written. Some skip reasons bring a number
// under a key of their own: not_shared gives output_count, and covered_by_deeper_shared_alias
// gives selected_table_id. The others consist of "kind" alone, without a null in place of the
// number.
TEST(WriteAllReport, CachePlanObjects) {
  // The alias "shared" serves outputs 0 and 2, which are positions in the list of outputs, while 7
  // is its table id. The candidate "inner" points to the same 7 as the table that covers it.
  const auto plan = r::CachePlanReport::cache_aliases(
      {{"shared", {0, 2}, 7, r::CacheAliasStatus::MaterializedAndRestored}},
      {{"lonely", 3, r::CacheSkipReason::not_shared(1)},
       {"inner", 4, r::CacheSkipReason::covered_by_deeper_shared_alias(7)},
       {"blank", 5, r::CacheSkipReason::missing_sql_text()}});
  EXPECT_EQ(r::cache_plan_to_json(plan), json::parse(R"({
    "aliases": [{"alias": "shared", "output_indexes": [0, 2], "status": "materialized_and_restored", "table_id": 7}],
    "kind": "cache_aliases", "reason": null,
    "skipped_candidates": [
      {"alias": "lonely", "reason": {"kind": "not_shared", "output_count": 1}, "table_id": 3},
      {"alias": "inner", "reason": {"kind": "covered_by_deeper_shared_alias", "selected_table_id": 7}, "table_id": 4},
      {"alias": "blank", "reason": {"kind": "missing_sql_text"}, "table_id": 5}]})"));
  // A plan that caches nothing can still list the candidates it looked at, so the reason for each
  // one is kept beside the reason for the whole plan.
  EXPECT_EQ(r::cache_plan_to_json(r::CachePlanReport::no_cache(
                r::NoCacheReason::AmbiguousSharedDerivedAlias, {{"a", 1, r::CacheSkipReason::ambiguous_depth()}})),
            json::parse(R"({"aliases": [], "kind": "no_cache", "reason": "ambiguous_shared_derived_alias",
                            "skipped_candidates": [{"alias": "a", "reason": {"kind": "ambiguous_depth"}, "table_id": 1}]})"));
}

// An error that arises after outputs have been written has no outcomes of its own. Attaching their
// JSON as context keeps the record of what was already done.
TEST(WriteAllReport, OutcomesAttachToALateError) {
  std::vector<r::WriteAllOutputOutcome> outcomes{r::WriteAllOutputSucceeded{ok_report("a")}};
  auto err = r::CoreError(r::CoreError::MssqlWorkflowPlanning{"restore failed"})
                 .with_attached_context(r::write_all_outcomes_to_json(outcomes));
  // The assertion guards the dereferences that follow.
  ASSERT_TRUE(err.context_json());
  EXPECT_EQ((*err.context_json())["outputs"][0]["output_name"], "a");
  EXPECT_EQ((*err.context_json())["succeeded_count"], 1);
}

// Builds a plan whose SQL flags follow from the load mode, so each test has to pick only the mode
// and the table kind.
r::DryRunPlanSummary plan(r::LoadMode mode, r::DryRunTableKind kind) {
  r::DryRunPlanSummary p;
  p.output_name = "o";
  // The target has no schema, which the JSON must show as null and not leave out.
  p.target_table = {std::nullopt, "t"};
  p.load_mode = mode;
  p.table_name = "src";
  p.table_id = 3;
  p.table_kind = kind;
  p.output_fields = {r::output_field_report_from_plan("id", 0, false, "Int64")};
  p.schema_diagnostic_count = 2;
  // Appending to an existing table needs no CREATE TABLE statement, so the three flags below are
  // false for that mode and true for the other modes used here.
  const bool creates = mode != r::LoadMode::AppendExisting;
  p.ddl_create_table_sql_present = creates;
  p.lifecycle_create_table_sql_present = creates;
  p.lifecycle_create_table_sql_required = creates;
  p.lifecycle_executable_in_mvp = true;
  return p;
}

// Compares a complete dry-run report with its JSON, then a second one whose plan creates its table
// and whose SQL identity is present.
TEST(DryRunReport, OutputReportJson) {
  // dry_run_phase_timings keeps the two planning phases that really ran and adds five later ones
  // as skipped with reason dry_run. The list therefore has seven entries, with a duration in the
  // first two only.
  auto report = r::new_dry_run_output_report(
      plan(r::LoadMode::AppendExisting, r::DryRunTableKind::DeltaSource), r::SqlIdentityReport::absent(),
      r::SourceUsageStatus::Used, {"src"},
      r::dry_run_phase_timings({timing("output_schema_planning", 1), timing("sql_target_planning", 2)}));
  EXPECT_EQ(r::dry_run_output_report_to_json(report), json::parse(R"({
    "dry_run": {"bulk_writer_started": false, "row_production_started": false, "sql_server_contacted": false,
                "table_lifecycle_started": false},
    "load_mode": "append_existing",
    "output_name": "o",
    "output_row_count": {"kind": "unavailable", "reason": "not_executed", "value": null},
    "output_schema": [{"arrow_type": "Int64", "index": 0, "name": "id", "nullable": false}],
    "phase_timings": [
      {"elapsed_micros": 1, "phase_name": "output_schema_planning", "status": {"kind": "completed", "reason": null}},
      {"elapsed_micros": 2, "phase_name": "sql_target_planning", "status": {"kind": "completed", "reason": null}},
      {"elapsed_micros": null, "phase_name": "query_execution", "status": {"kind": "skipped", "reason": "dry_run"}},
      {"elapsed_micros": null, "phase_name": "batch_shaping", "status": {"kind": "skipped", "reason": "dry_run"}},
      {"elapsed_micros": null, "phase_name": "sql_write", "status": {"kind": "skipped", "reason": "dry_run"}},
      {"elapsed_micros": null, "phase_name": "finalize", "status": {"kind": "skipped", "reason": "dry_run"}},
      {"elapsed_micros": null, "phase_name": "validation", "status": {"kind": "skipped", "reason": "dry_run"}}],
    "run_mode": "dry_run",
    "source_usage_status": "used",
    "sql_identity": {"hash": null, "reason": null, "status": "absent"},
    "status": {"kind": "dry_run_planned", "reason": null, "validation": null},
    "table": {"id": 3, "kind": "delta_source", "name": "src"},
    "target_ddl_plan": {"create_table_sql_present": false},
    "target_lifecycle_plan": {"create_table_sql_present": false, "create_table_sql_required": false,
                              "executable_in_mvp": true},
    "target_schema_plan": {"diagnostic_count": 2, "output_field_count": 1},
    "target_table": {"schema": null, "table": "t"},
    "used_source_names": ["src"],
    "validation_status": {"kind": "skipped", "reason": "dry_run"}})"));

  auto derived = r::new_dry_run_output_report(plan(r::LoadMode::CreateAndLoad, r::DryRunTableKind::DerivedSql),
                                              r::SqlIdentityReport::present("abc"), r::SourceUsageStatus::Unknown, {},
                                              {});
  const auto j = r::dry_run_output_report_to_json(derived);
  // The identity shows a 64-bit FNV-1a hash of the SQL as 16 hex digits, not the text itself. The
  // expected value is the hash of the three bytes "abc".
  EXPECT_EQ(j["sql_identity"], json::parse(R"({"hash": "e71fa2190541574b", "reason": null, "status": "present"})"));
  EXPECT_EQ(j["table"]["kind"], "derived_sql");
  EXPECT_EQ(j["target_lifecycle_plan"], json::parse(R"({"create_table_sql_present": true,
      "create_table_sql_required": true, "executable_in_mvp": true})"));
  // An unavailable identity must give a reason, whereas an absent one has null there. Both have a
  // null hash, so only status and reason tell them apart.
  EXPECT_EQ(r::sql_identity_to_json(r::SqlIdentityReport::unavailable()),
            json::parse(R"({"hash": null, "reason": "capability_unavailable", "status": "unavailable"})"));
  EXPECT_EQ(r::fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(r::SqlIdentityReport::present("select 1"), r::SqlIdentityReport::present("select 1"));
}

// Reason and validation exclude each other in these cases: a skipped output fills "reason", while
// a failed validation leaves it null and nests the whole validation status instead.
TEST(DryRunReport, StatusObjects) {
  EXPECT_EQ(r::dry_run_status_to_json(r::DryRunOutputStatus::skipped(r::ValidationReason::PriorFailure)),
            json::parse(R"({"kind": "skipped", "reason": "prior_failure", "validation": null})"));
  EXPECT_EQ(r::dry_run_status_to_json(r::DryRunOutputStatus::validation_failed(r::ValidationStatus::failed())),
            json::parse(R"({"kind": "validation_failed", "reason": null, "validation": {"kind": "failed", "reason": null}})"));
}

// The constructor function takes neither the usage nor the exhausted flag, so both are set
// afterwards. They are the two inputs of the combined flag tested below.
r::SourceScanReport source(std::string name, r::SourceUsageStatus usage, bool exhausted) {
  auto s = r::new_source_scan_report(name, "/data/" + name, 1, r::DeltaProtocolReport{name, "/data/" + name, {}, {}, 1, 1, 2},
                                     r::SourceScanScheduling{});
  s.usage_status = usage;
  s.scan_metadata_exhausted = exhausted;
  return s;
}

// Checks the values that the run report derives from its parts: the output count, the flags merged
// over the outputs and the flag merged over the used sources.
TEST(DryRunReport, WriteAllJson) {
  r::DryRunWriteAllReport empty;
  empty.status = r::DryRunWriteAllStatus::no_op(r::ValidationReason::NotExecuted);
  empty.phase_timings = {timing("output_planning", 1), timing("source_reporting", 2)};
  empty.sources = {source("a", r::SourceUsageStatus::NotUsed, true)};
  auto j = r::dry_run_write_all_report_to_json(empty);
  EXPECT_EQ(j["output_count"], 0);
  EXPECT_EQ(j["outputs"], json::array());
  EXPECT_EQ(j["status"], json::parse(R"({"kind": "no_op", "reason": "not_executed"})"));
  // The only source is exhausted but not used. With no used source the answer is false, not the
  // true that an "all of them" test over an empty set would give.
  EXPECT_EQ(j["query_used_source_scan_metadata_exhausted"], false);
  EXPECT_EQ(j["run_mode"], "dry_run");
  EXPECT_EQ(j["dry_run"], json::parse(R"({"bulk_writer_started": false, "row_production_started": false,
                                          "sql_server_contacted": false, "table_lifecycle_started": false})"));
  EXPECT_EQ(j.size(), 8u);

  r::DryRunWriteAllReport two;
  two.outputs.push_back(r::new_dry_run_output_report(plan(r::LoadMode::Replace, r::DryRunTableKind::DeltaSource),
                                                     {}, r::SourceUsageStatus::Used, {"a"}, {}));
  // Pushing an element of the same vector is allowed: std::vector must handle this even when it
  // has to reallocate.
  two.outputs.push_back(two.outputs.front());
  // Only the second output is marked. One such output is enough to set the flag for the run, and
  // the other flags have to stay false.
  two.outputs.back().sql_server_contacted = true;
  // The source "b" is not exhausted but also not used, so it must not count against the result.
  two.sources = {source("a", r::SourceUsageStatus::Used, true), source("b", r::SourceUsageStatus::NotUsed, false)};
  j = r::dry_run_write_all_report_to_json(two);
  // The status was not set on this report, so success is its default.
  EXPECT_EQ(j["status"], json::parse(R"({"kind": "success", "reason": null})"));
  EXPECT_EQ(j["query_used_source_scan_metadata_exhausted"], true);
  EXPECT_EQ(j["dry_run"]["sql_server_contacted"], true);
  EXPECT_EQ(j["dry_run"]["bulk_writer_started"], false);
  // A used source whose metadata is not exhausted turns the flag false, although "a" is still
  // exhausted.
  two.sources.push_back(source("c", r::SourceUsageStatus::Used, false));
  EXPECT_EQ(r::dry_run_write_all_report_to_json(two)["query_used_source_scan_metadata_exhausted"], false);
}

// Fixes the state of an entry before a scan has run: usage is unknown, provider statistics are
// null with a reason, and the file count is unavailable because finding it would cost too much.
TEST(SourceScanReport, FreshEntryJson) {
  r::DeltaProtocolReport protocol{"sales", "s3://bucket/sales", {}, {"appendOnly"}, 4, 1, 2};
  // The last three numbers are reads per partition, output buffer capacity and prefetched files
  // per partition. Being different (4, 1, 2), they reveal a swapped field.
  r::SourceScanScheduling sched{std::nullopt, r::ReaderBackend::NativeAsync, std::nullopt, 4, 1, 2};
  auto s = r::source_protocol_entry("sales", "s3://key:pw@bucket/sales?x=1", 4, protocol,
                                    {timing("source_loading", 10)}, sched);
  EXPECT_EQ(r::source_report_to_json(s), json::parse(R"({
    "file_count": {"kind": "unavailable", "reason": "cost_avoidance", "value": null},
    "phase_timings": [{"elapsed_micros": 10, "phase_name": "source_loading", "status": {"kind": "completed", "reason": null}}],
    "protocol": {"min_reader_version": 1, "min_writer_version": 2, "reader_features": [], "snapshot_version": 4,
                 "source_name": "sales", "table_uri": "s3://bucket/sales", "writer_features": ["appendOnly"]},
    "provider_read_stats": null,
    "provider_read_stats_available": false,
    "provider_stats_reason": "not_executed",
    "scan_metadata_exhausted": false,
    "scheduling": {"max_concurrent_file_reads_per_partition": 4, "max_concurrent_file_reads_per_scan": null,
                   "native_async_prefetch_file_count_per_partition": 2, "output_buffer_capacity_per_partition": 1,
                   "query_target_partitions": null, "reader_backend": "native_async"},
    "snapshot_version": 4,
    "source_name": "sales",
    "source_uri": "s3://bucket/sales",
    "usage_status": "unknown",
    "used_by_output_names": []})"));
  // A URI that escaping changes is escaped once more than the protocol's already redacted one.
  auto twice = r::new_source_scan_report("x", "C:\\t", 1, {}, {});
  // In memory the input has one backslash and the result has two, so exactly one round of escaping
  // is expected here.
  EXPECT_EQ(twice.source_uri, "C:\\\\t");
}

// Checks how statistics that were left unset appear: an optional value becomes null, while a plain
// counter becomes 0. A reader can thus tell "not known" from "none".
TEST(SourceScanReport, ReadStatsJson) {
  r::ProviderReadStats st;
  st.source_name = "sales";
  st.snapshot_version = 4;
  st.reader_backend = r::ReaderBackend::OfficialKernel;
  st.scan_partitions_planned = 2;
  st.files_planned = 3;
  // The numbers fit together: of 100 estimated rows, 10 are removed by deletion vectors and 90 are
  // produced.
  st.estimated_rows = 100;
  st.rows_produced = 90;
  st.deletion_vector_rows_deleted = 10;
  const auto j = r::source_scan_stats_to_json(st);
  EXPECT_EQ(j.size(), 28u);
  EXPECT_EQ(j["datafusion_output_batch_size"], nullptr);
  EXPECT_EQ(j["scan_metadata_exhausted"], nullptr);
  EXPECT_EQ(j["estimated_bytes"], nullptr);
  EXPECT_EQ(j["estimated_rows"], 100);
  EXPECT_EQ(j["reader_backend"], "official_kernel");
  EXPECT_EQ(j["rows_produced"], 90);
  EXPECT_EQ(j["deletion_vector_rows_deleted"], 10);
  EXPECT_EQ(j["dynamic_partition_files_not_pruned_unsupported_expression"], 0);
  // nlohmann::json keeps object keys sorted, so the first key is the alphabetically smallest,
  // whatever the order in which the fields were written.
  EXPECT_EQ(j.begin().key(), "batches_produced");
  EXPECT_EQ(j.items().begin().key(), "batches_produced");
  auto s = source("a", r::SourceUsageStatus::Used, true);
  s.provider_read_stats = st;
  // The reason explains missing statistics, so it is cleared by hand once they are set. The
  // available flag is not set here, yet the JSON must show it as true.
  s.provider_stats_reason = std::nullopt;
  const auto e = r::source_report_to_json(s);
  EXPECT_EQ(e["provider_read_stats_available"], true);
  EXPECT_EQ(e["provider_stats_reason"], nullptr);
  EXPECT_EQ(e["provider_read_stats"], j);
  EXPECT_EQ(e.begin().key(), "file_count");
  std::string last;
  // Walks to the end so that the last key can be checked too; "used_by_output_names" sorts after
  // "usage_status".
  for (const auto& [k, v] : e.items()) last = k;
  EXPECT_EQ(last, "used_by_output_names");
}

}  // namespace
