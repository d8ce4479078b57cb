/*
 * Drives the telemetry emitters and inspects what reaches a process-wide capture subscriber. Apart
 * from the first test, which needs a process with no subscriber, a test empties the capture, calls
 * an emitter and takes back exactly one event through only_event(). Field names and field texts
 * are compared as whole lists, so the order of fields counts as much as their content. An event's
 * span path comes from the span handed to the emitter, whose own parent was given when it was
 * created.
 */
#include <gtest/gtest.h>

#include "observability/capture.hpp"
#include "observability/telemetry/events.hpp"

namespace ob = quorvel::observability;
namespace r = quorvel::report;
using Names = std::vector<std::string>;

namespace {

// Runs before any test installs the capture subscriber (when the binary runs all tests in one
// process, this file's tests come after log_test's, so only check when nothing is installed).
TEST(Telemetry, EmittingWithoutSubscriberDoesNothing) {
  // With a subscriber in place the span below would be live, as the next test asserts, and
  // EXPECT_FALSE(span) would fail.
  if (ob::global_subscriber_installed()) GTEST_SKIP() << "subscriber already installed in this process";
  const r::MssqlTargetTable t{std::nullopt, "t"};
  // No span is passed: the parent argument is optional, here and in the later calls that leave it
  // out.
  ob::emit_output_started("o", t, r::LoadMode::Replace);
  const auto span = ob::emit_workflow_span(r::RunMode::Execute, 1);
  // A span made while nothing listens tests false, yet is still a value a caller can hold and pass
  // on.
  EXPECT_FALSE(span);
  const r::CoreError e = r::CoreError::Config{"x"};
  // The error goes in by pointer, so the failure path is exercised here as well and must return
  // quietly.
  ob::emit_workflow_finished(r::RunMode::Execute, 1, &e);
}

// Empties the capture and expects exactly one event, so each call sees just what was emitted since
// the previous take. EXPECT is used because the ASSERT macros return void and cannot appear in a
// function with a result. With no event a default one is returned, since front() on an empty
// vector is undefined; the count has then already been reported as a failure.
ob::testing::CapturedEvent only_event() {
  auto events = ob::testing::capture().take();
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? ob::testing::CapturedEvent{} : events.front();
}

TEST(Telemetry, WorkflowEventsAndSpans) {
  auto& cap = ob::testing::capture();
  // Throws away events left by earlier tests, which would otherwise break the count of one in
  // only_event().
  cap.take();
  const auto wf = ob::emit_workflow_span(r::RunMode::DryRun, 0);
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf.name(), "quorvel.workflow");
  ob::emit_workflow_started(r::RunMode::DryRun, 0, wf);
  auto e = only_event();
  EXPECT_EQ(e.target, "quorvel");
  EXPECT_EQ(e.level, ob::Level::Info);
  // The event name travels twice: first as telemetry_event, last under an upper-case field of its
  // own.
  EXPECT_EQ(e.field_names(), (Names{"telemetry_event", "run_mode", "output_count", "WORKFLOW_STARTED_EVENT"}));
  EXPECT_EQ(e.field_texts, (Names{"workflow.started", "dry_run", "0", "workflow.started"}));
  // field_texts shows numbers as text, so "0" there could equally be a string; this checks the
  // kind that was recorded.
  EXPECT_TRUE(e.is_u64("output_count"));
  EXPECT_EQ(e.spans, (Names{"quorvel.workflow"}));

  // A null error selects workflow.completed. The run mode comes from the argument: "execute" is
  // expected although the DryRun span is still alive.
  ob::emit_workflow_finished(r::RunMode::Execute, 2, nullptr);
  e = only_event();
  EXPECT_EQ(e.field_texts, (Names{"workflow.completed", "execute", "2", "workflow.completed"}));
  EXPECT_EQ(e.field_names().back(), "WORKFLOW_COMPLETED_EVENT");

  // The message holds a SQL keyword in mixed case. The expected summary is the bare placeholder,
  // with not even the harmless words before the keyword kept.
  const r::CoreError err = r::CoreError::MssqlWorkflowPlanning{"failed to run SeLeCt 1"};
  ob::emit_workflow_finished(r::RunMode::Execute, 2, &err);
  e = only_event();
  // A failure puts its two error fields between the usual ones and the closing event-name field.
  EXPECT_EQ(e.field_names(), (Names{"telemetry_event", "run_mode", "output_count", "error_category", "error_summary",
                                    "WORKFLOW_FAILED_EVENT"}));
  EXPECT_EQ(e.text("error_category"), "quorvel_error");
  EXPECT_EQ(e.text("error_summary"), "<redacted>");
}

TEST(Telemetry, OutputEvents) {
  auto& cap = ob::testing::capture();
  cap.take();
  const r::MssqlTargetTable no_schema{std::nullopt, "orders"};
  const auto wf = ob::emit_workflow_span(r::RunMode::Execute, 1);
  const auto out = ob::emit_output_span("o1", no_schema, r::LoadMode::Replace, wf);
  // ASSERT stops the test here because the next line indexes into the fields; std::get would also
  // throw if the value were not a string.
  ASSERT_EQ(out.fields().size(), 4u);
  EXPECT_EQ(std::get<std::string>(out.fields()[1].value), "");  // target_schema present, empty

  ob::emit_output_started("o1", no_schema, r::LoadMode::Replace, out);
  auto e = only_event();
  EXPECT_EQ(e.field_names(),
            (Names{"telemetry_event", "output_name", "target_schema", "target_table", "load_mode", "OUTPUT_STARTED_EVENT"}));
  EXPECT_EQ(e.field_texts, (Names{"output.started", "o1", "", "orders", "replace", "output.started"}));
  // Only the output span was passed to the emitter; the workflow span appears through its parent
  // link, outermost first.
  EXPECT_EQ(e.spans, (Names{"quorvel.workflow", "quorvel.output"}));

  const r::MssqlTargetTable with_schema{"dbo", "orders"};
  ob::emit_output_completed("o1", with_schema, r::LoadMode::AppendExisting);
  e = only_event();
  EXPECT_EQ(e.text("telemetry_event"), "output.completed");
  EXPECT_EQ(e.text("OUTPUT_COMPLETED_EVENT"), "output.completed");
  EXPECT_EQ(e.text("target_schema"), "dbo");

  // Only part of this message is removed: the "user:pw@" and the "?sig=x" go, while the host, the
  // path and the words around the URL stay readable.
  ob::emit_output_failed("o1", with_schema, r::LoadMode::CreateAndLoad,
                         "open https://user:pw@host/t?sig=x failed");
  e = only_event();
  EXPECT_EQ(e.field_names(), (Names{"telemetry_event", "output_name", "target_schema", "target_table", "load_mode",
                                    "error_category", "error_summary", "OUTPUT_FAILED_EVENT"}));
  EXPECT_EQ(e.text("error_summary"), "open https://host/t failed");

  // A skip carries a reason given by the caller as plain text instead of error fields.
  ob::emit_output_skipped("o2", with_schema, r::LoadMode::CreateAndLoad, "prior_failure");
  e = only_event();
  EXPECT_EQ(e.text("skipped_reason"), "prior_failure");
  EXPECT_EQ(e.field_names().back(), "OUTPUT_SKIPPED_EVENT");
}

TEST(Telemetry, BatchStreamEvents) {
  auto& cap = ob::testing::capture();
  cap.take();
  const r::MssqlTargetTable t{"s", "t"};
  ob::emit_batch_stream_started("o", t, r::LoadMode::Replace);
  auto e = only_event();
  EXPECT_EQ(e.field_texts, (Names{"datafusion_batch_stream.started", "o", "s", "t", "replace",
                                  "datafusion_batch_stream.started"}));
  // Batch stream events close with a field called "message", unlike the upper-case names of the
  // workflow and output events.
  EXPECT_EQ(e.field_names().back(), "message");

  // A skipped stream is still reported as datafusion_batch_stream.completed; the status and reason
  // fields are what set it apart from one that ran.
  ob::emit_batch_stream_finished("o", t, r::LoadMode::Replace,
                                 {r::PhaseStatus::skipped(r::ValidationReason::PriorFailure), 0, 0, 0, 0});
  e = only_event();
  EXPECT_EQ(e.field_names(),
            (Names{"telemetry_event", "output_name", "target_schema", "target_table", "load_mode",
                   "datafusion_batch_stream_status", "datafusion_batch_stream_reason", "input_batches", "input_rows",
                   "output_batches", "output_rows", "message"}));
  EXPECT_EQ(e.text("telemetry_event"), "datafusion_batch_stream.completed");
  EXPECT_EQ(e.text("datafusion_batch_stream_status"), "skipped");
  EXPECT_EQ(e.text("datafusion_batch_stream_reason"), "prior_failure");

  // A failed status changes the event name itself and has no reason, so the reason reads as empty.
  // Of the counts 3, 30, 2, 20 the second comes back as input_rows.
  ob::emit_batch_stream_finished("o", t, r::LoadMode::Replace, {r::PhaseStatus::failed(), 3, 30, 2, 20});
  e = only_event();
  EXPECT_EQ(e.text("telemetry_event"), "datafusion_batch_stream.failed");
  EXPECT_EQ(e.text("datafusion_batch_stream_reason"), "");
  EXPECT_EQ(e.text("input_rows"), "30");
  EXPECT_TRUE(e.is_u64("output_rows"));
}

TEST(Telemetry, SourceEvents) {
  auto& cap = ob::testing::capture();
  cap.take();
  // An absent auth mode is sent as an empty text and not dropped, so the list of fields keeps its
  // shape.
  ob::emit_source_loading_started("src", std::nullopt);
  auto e = only_event();
  EXPECT_EQ(e.field_texts, (Names{"source_loading.started", "src", "", "source_loading.started"}));
  EXPECT_EQ(e.field_names(), (Names{"telemetry_event", "source_name", "derived_s3_auth_mode", "message"}));

  ob::emit_source_loading_completed("src", 12, "explicit_static");
  e = only_event();
  EXPECT_EQ(e.field_names(),
            (Names{"telemetry_event", "source_name", "snapshot_version", "derived_s3_auth_mode", "message"}));
  EXPECT_EQ(e.text("snapshot_version"), "12");
  EXPECT_EQ(e.text("derived_s3_auth_mode"), "explicit_static");

  const r::CoreError err = r::CoreError::DeltaSnapshotLoad{"cannot read s3://k:secretkey@b/t"};
  // The credentials before the "@" are cut from the s3 URL, while the prefix that belongs to the
  // error variant is kept.
  ob::emit_source_loading_failed("src", err, "implicit_provider_chain");
  e = only_event();
  EXPECT_EQ(e.field_names(), (Names{"telemetry_event", "source_name", "derived_s3_auth_mode", "error_category",
                                    "error_summary", "message"}));
  EXPECT_EQ(e.text("error_summary"), "Delta snapshot load error: cannot read s3://b/t");

  // The source stages share one set of emitters, and the constant passed in decides the event
  // name, repeated in the first and last field.
  ob::emit_source_stage_started(ob::telemetry_event::kProtocolPreflightStarted, "src", 3);
  e = only_event();
  EXPECT_EQ(e.field_texts, (Names{"protocol_preflight.started", "src", "3", "protocol_preflight.started"}));
  ob::emit_source_stage_completed(ob::telemetry_event::kRegistrationCompleted, "src", 3);
  e = only_event();
  EXPECT_EQ(e.field_texts,
            (Names{"datafusion_registration.completed", "src", "3", "datafusion_registration.completed"}));
  ob::emit_source_stage_failed(ob::telemetry_event::kRegistrationFailed, "src", 3,
                               r::CoreError::DataFusionRegistration{"src", "/t", "exists"});
  e = only_event();
  EXPECT_EQ(e.field_names(), (Names{"telemetry_event", "source_name", "snapshot_version", "error_category",
                                    "error_summary", "message"}));
  EXPECT_EQ(e.text("error_summary"), "DataFusion registration error for source `src` (/t): exists");
}

TEST(Telemetry, ValidationEvents) {
  auto& cap = ob::testing::capture();
  cap.take();
  const r::MssqlTargetTable t{std::nullopt, "t"};
  ob::emit_validation_event(ob::telemetry_event::kValidationCompleted, t, r::LoadMode::Replace,
                            r::ValidationStatus::passed());
  auto e = only_event();
  EXPECT_EQ(e.field_names(), (Names{"telemetry_event", "target_schema", "target_table", "load_mode",
                                    "validation_status", "validation_reason", "message"}));
  EXPECT_EQ(e.field_texts, (Names{"validation.completed", "", "t", "replace", "passed", "", "validation.completed"}));

  // The caller picks the event name and the emitter does not derive it from the status: a disabled
  // validation goes out as skipped. validation_event_name() holds the matching rule, checked
  // below.
  ob::emit_validation_event(ob::telemetry_event::kValidationSkipped, t, r::LoadMode::Replace,
                            r::ValidationStatus::disabled(r::ValidationReason::ValidationDisabled));
  e = only_event();
  EXPECT_EQ(e.text("validation_status"), "disabled");
  EXPECT_EQ(e.text("validation_reason"), "validation_disabled");

  // Six statuses fold into three names: disabled, skipped and unavailable give validation.skipped,
  // failed and required_but_failed give validation.failed, and passed alone gives
  // validation.completed.
  const std::vector<std::pair<r::ValidationStatus, std::string>> names = {
      {r::ValidationStatus::disabled(r::ValidationReason::DryRun), "validation.skipped"},
      {r::ValidationStatus::passed(), "validation.completed"},
      {r::ValidationStatus::failed(), "validation.failed"},
      {r::ValidationStatus::skipped(r::ValidationReason::DryRun), "validation.skipped"},
      {r::ValidationStatus::unavailable(r::ValidationReason::DryRun), "validation.skipped"},
      {r::ValidationStatus::required_but_failed(r::ValidationReason::DryRun), "validation.failed"},
  };
  for (const auto& [status, name] : names) EXPECT_EQ(ob::validation_event_name(status), name);
}

}  // namespace
