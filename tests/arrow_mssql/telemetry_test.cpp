/*
 * Captures the telemetry that planning, writer initialization, batch writes and finishing emit,
 * and checks event names, levels and fields. One Recorder is installed as the global subscriber
 * and shared by the tests that look at events. Such a test calls recorder() first to start from an
 * empty list, drives the started, completed or failed helpers, then drains the result with take().
 * The object returned when an operation starts is passed to the later calls, which add to it or
 * report from it.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <arrow/api.h>

#include "arrow_mssql/observability/schema.hpp"
#include "arrow_mssql/observability/writer.hpp"
#include "helpers.hpp"
#include "observability/filter.hpp"

namespace quorvel::arrow_mssql {
namespace {

namespace obs = observability;

struct Seen {
  std::string name;
  std::string level;
  std::vector<std::pair<std::string, std::string>> fields;
  // Returns the first match. The marker text lets a test tell a field that was left out from one
  // that was sent empty.
  std::string field(std::string_view n) const {
    for (const auto& [k, v] : fields) if (k == n) return v;
    return "<absent>";
  }
};

class Recorder final : public obs::Subscriber {
 public:
  // Events for other targets are dropped so that they cannot upset the exact counts the tests
  // assert. Names and values are copied into strings before the lock is taken, which leaves only
  // the append under the mutex.
  void on_event(const obs::Event& e) override {
    if (e.target != kTelemetryTarget) return;
    Seen s{std::string(e.name), std::string(obs::level_name(e.level)), {}};
    for (const auto& f : e.fields) s.fields.emplace_back(std::string(f.name), f.value.to_text());
    std::lock_guard lock(mutex);
    events.push_back(std::move(s));
  }
  // Hands over the stored events and leaves an empty list, so a second call returns only what was
  // emitted in between.
  std::vector<Seen> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<Seen> events;
};

std::shared_ptr<Recorder> recorder() {
  // The static initializer runs once per process, so the global subscriber is installed a single
  // time however many tests call this function.
  static auto r = [] {
    auto rec = std::make_shared<Recorder>();
    obs::install_global_subscriber(rec, *obs::Filter::parse("arrow_varnix=debug"));
    return rec;
  }();
  // The recorder outlives each test, so events left from an earlier one must be discarded here or
  // they would be counted in the next.
  r->take();
  return r;
}

TEST(Telemetry, SchemaPlanningCompleted) {
  auto rec = recorder();
  auto schema = arrow::schema({arrow::field("a", arrow::utf8()), arrow::field("b", arrow::utf8()),
                               arrow::field("c", arrow::large_utf8()), arrow::field("d", arrow::int32())});
  auto o = schema_planning_started(4, kCompatibilityLevel, test::permissive_policies());
  // The finishing call emits its event and also returns the planning result, which is why r can be
  // tested for success.
  auto r = schema_planning_finished(o, plan_table_mapping(*schema, test::permissive_policies()));
  ASSERT_TRUE(r);
  auto events = rec->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("telemetry_event"), "arrow_varnix.schema_planning.started");
  // Fields are kept in emission order, so this also fixes phase as the first one.
  EXPECT_EQ(events[0].fields[0].first, "phase");
  const auto& done = events[1];
  EXPECT_EQ(done.field("telemetry_event"), "arrow_varnix.schema_planning.completed");
  // Families are listed once each in order of first appearance: the two utf8 columns give one
  // entry. All three text columns plan to nvarchar, so the next list has two entries, while the
  // mapping count stays 4.
  EXPECT_EQ(done.field("arrow_data_type_families"), "utf8,large_utf8,int32");
  EXPECT_EQ(done.field("mssql_type_families"), "nvarchar,int");
  EXPECT_EQ(done.field("planned_mapping_count"), "4");
}

TEST(Telemetry, SchemaPlanningFailedOnlyForPlanningErrors) {
  auto rec = recorder();
  // Both columns are unsupported, which shows that planning goes on after the first failure.
  // Diagnostic codes are repeated per column, unlike the family lists, so they line up with the
  // field names.
  auto schema = arrow::schema({arrow::field("x", arrow::null()), arrow::field("y", arrow::null())});
  auto o = schema_planning_started(2, kCompatibilityLevel, test::permissive_policies());
  (void)schema_planning_finished(o, plan_table_mapping(*schema, test::permissive_policies()));
  auto events = rec->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, "ERROR");
  EXPECT_EQ(events[1].field("error_summary"), "schema planning failed with diagnostics");
  EXPECT_EQ(events[1].field("diagnostic_codes"), "UnsupportedArrowType,UnsupportedArrowType");
  EXPECT_EQ(events[1].field("diagnostic_field_names"), "x,y");
  (void)schema_planning_finished(o, std::unexpected(MssqlWriteError(MssqlWriteError::InvalidIdentifier{"r"})));
  EXPECT_TRUE(rec->take().empty());
}

TEST(Telemetry, WriterInitializationFailureBeforePlan) {
  auto rec = recorder();
  auto o = writer_initialization_span({"t", "dbo"}, WriteBackend::Auto, 3);
  emit_writer_initialization_started(o);
  // Failing before a backend is known must still give complete fields: the backend reads
  // "unresolved" and the validation flag "false".
  emit_writer_initialization_failed(o, "writer_initialization", backend_not_implemented(WriteBackend::Auto));
  auto events = rec->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].field("telemetry_event"), "arrow_varnix.writer_initialization.failed");
  EXPECT_EQ(events[1].field("resolved_backend"), "unresolved");
  EXPECT_EQ(events[1].field("direct_target_validation_required"), "false");
  EXPECT_EQ(events[1].field("diagnostic_codes"), "BackendUnavailable");
  // Values recorded on the same object show up in later events, so the next failure names the real
  // backend.
  record_resolved_backend(o, WriteBackend::BaselineTokenRow);
  record_direct_target_validation_required(o, false);
  // The phase argument sets both the phase field and the middle part of the event name.
  emit_writer_initialization_failed(o, "target_metadata_validation", MssqlWriteError(MssqlWriteError::ValueConversion{}));
  events = rec->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("telemetry_event"), "arrow_varnix.target_metadata_validation.failed");
  EXPECT_EQ(events[0].field("phase"), "target_metadata_validation");
  EXPECT_EQ(events[0].field("resolved_backend"), "BaselineTokenRow");
}

TEST(Telemetry, BatchAndFinish) {
  auto rec = recorder();
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int32())}), 0,
                                        {*arrow::MakeEmptyArray(arrow::int32())});
  auto o = batch_write_span(WriteBackend::DirectFramedBulk, 0, 0, *batch);
  emit_batch_write_started(o);
  emit_direct_raw_measured(WriteBackend::DirectFramedBulk, 0, 1, 0, 0, {});
  emit_batch_write_completed(o, 0, 1);
  auto events = rec->take();
  ASSERT_EQ(events.size(), 2u);  // no direct_raw event off DirectRawBulk
  // The span was opened with zero earlier batches, so the attempt is number 1; ordinals count from
  // one.
  EXPECT_EQ(events[0].field("attempted_batch_ordinal"), "1");
  EXPECT_EQ(events[0].field("batch_is_empty"), "true");
  EXPECT_EQ(events[1].field("accepted_batches_after"), "1");
  // With no starting row to report, the field is omitted entirely instead of being sent as zero or
  // empty text.
  emit_direct_raw_failed(WriteBackend::DirectRawBulk, "direct_encoding", *batch, std::nullopt,
                         MssqlWriteError(MssqlWriteError::DirectEncoding{}));
  events = rec->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("encoded_row_start"), "<absent>");
  auto f = finish_span(WriteBackend::BaselineTokenRow, 10, 2);
  emit_finish_failed(f, MssqlWriteError(MssqlWriteError::Varnix{tds::TdsError::protocol("x")}));
  events = rec->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("phase"), "finalize");
  EXPECT_EQ(events[0].field("accepted_rows_before"), "10");
  EXPECT_EQ(events[0].field("error_summary"), "varnix operation failed");
}

TEST(Telemetry, ElapsedSaturates) {
  // Partial microseconds are dropped: 1999 ns is 1 µs, not 2. In the next case 3 s gives 3,000,000
  // and 5000 ns adds 5.
  EXPECT_EQ(elapsed_us(std::chrono::nanoseconds(1'999)), 1u);
  EXPECT_EQ(elapsed_us(std::chrono::seconds(3) + std::chrono::nanoseconds(5'000)), 3'000'005u);
  EXPECT_EQ(reported_phase_name(MssqlWriteError(MssqlWriteError::Planning{})), "schema_planning");
  // An error that belongs to no batch phase, such as a bad connection string, is still reported
  // under "batch_write".
  EXPECT_EQ(reported_phase_name(MssqlWriteError(MssqlWriteError::InvalidConnectionString{})), "batch_write");
}

}  // namespace
}  // namespace quorvel::arrow_mssql
