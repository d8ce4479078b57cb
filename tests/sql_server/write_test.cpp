// The write loop's timing records, the bulk-target checks and how cleanup is recorded in a failure.
#include <gtest/gtest.h>

#include "sql_server/execution/lifecycle/cleanup.hpp"
#include "sql_server/execution/write/bulk_writer.hpp"
#include "sql_server/execution/write/loop_timings.hpp"
#include "sql_server/execution/write_failure.hpp"

namespace quorvel::sql_server {
namespace {

using report::PhaseStatus;
using report::ValidationReason;
using std::chrono::microseconds;

// One expected phase. The flag says only whether a duration is present, not how long it is.
struct Expect { std::string name; PhaseStatus status; bool elapsed; };

// The size assertion comes first because the loop indexes both lists by the position in got. A
// failed ASSERT leaves this helper only; the calling test goes on with its next check.
void check(const std::vector<PhaseTimingReport>& got, const std::vector<Expect>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].phase_name, want[i].name);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].elapsed_micros.has_value(), want[i].elapsed);
  }
}

// The clocks are given in the order poll, schema check, write, finalize. The fifth phase,
// validation, has no clock and so has no duration in any of these lists.
TEST(WriteLoopTimings, OneListPerWayTheLoopEnds) {
  const auto ok = PhaseStatus::completed(), failed = PhaseStatus::failed();
  const auto not_run = PhaseStatus::not_started(ValidationReason::NotExecuted);
  const auto before = PhaseStatus::not_started(ValidationReason::FailureBeforeValidation);
  // The very first poll fails, so only the poll has a duration. Validation gets a reason of its
  // own, telling that a failure came before it, while the phases between are just not executed.
  WriteLoopClocks first_poll{microseconds(5), std::nullopt, std::nullopt, std::nullopt};
  check(write_loop_phase_timings(WriteLoopOutcome::PollFailed, first_poll),
        {{"poll_batch_stream", failed, true}, {"validate_batch_schema", not_run, false}, {"write_batch", not_run, false},
         {"finalize", not_run, false}, {"validation", before, false}});
  // A stream that ends without a batch: the poll and finalize complete, and the two per-batch
  // phases were never entered. Nothing failed, so validation is listed as not executed here.
  WriteLoopClocks empty{microseconds(5), std::nullopt, std::nullopt, microseconds(7)};
  check(write_loop_phase_timings(WriteLoopOutcome::Finished, empty),
        {{"poll_batch_stream", ok, true}, {"validate_batch_schema", not_run, false}, {"write_batch", not_run, false},
         {"finalize", ok, true}, {"validation", not_run, false}});
  // All four clocks are set, as after at least one full round of the loop. A schema failure on a
  // later batch therefore still lists write_batch as completed with its time. The finalize clock
  // holds 3 here too, yet finalize must come out without a duration: the outcome decides, not the
  // clock alone.
  WriteLoopClocks ran{microseconds(5), microseconds(1), microseconds(2), microseconds(3)};
  check(write_loop_phase_timings(WriteLoopOutcome::SchemaFailed, ran),
        {{"poll_batch_stream", ok, true}, {"validate_batch_schema", failed, true}, {"write_batch", ok, true},
         {"finalize", not_run, false}, {"validation", before, false}});
  check(write_loop_phase_timings(WriteLoopOutcome::FinalizeFailed, ran),
        {{"poll_batch_stream", ok, true}, {"validate_batch_schema", ok, true}, {"write_batch", ok, true},
         {"finalize", failed, true}, {"validation", before, false}});
  // Index 2 is write_batch, so this checks that its own clock (2) lands there and not that of a
  // neighbour. check() does not compare the values.
  EXPECT_EQ(*write_loop_phase_timings(WriteLoopOutcome::Finished, ran)[2].elapsed_micros, 2u);
}

TEST(WriteLoopTimings, DurationsSaturate) {
  // Three ticks below the maximum, so adding ten would overflow the signed count. The sum has to
  // stop at the maximum instead.
  report::MonotonicClock::duration d = report::MonotonicClock::duration::max() - report::MonotonicClock::duration(3);
  add_saturating(d, report::MonotonicClock::duration(10));
  EXPECT_EQ(d, report::MonotonicClock::duration::max());
  // 1,999 ns are 1.999 microseconds: the fraction is cut off, not rounded up to 2.
  auto t = timing_from_duration("x", PhaseStatus::completed(), std::chrono::nanoseconds(1'999));
  EXPECT_EQ(*t.elapsed_micros, 1u);
}

// A four-byte integer column in which only name and flags vary. In these tests bit 0x08 marks an
// updateable column, and 0x01 one that accepts NULL.
tds::MetaDataColumn column(std::string name, std::uint16_t flags) {
  tds::MetaDataColumn c;
  c.col_name = std::move(name);
  c.base.flags = flags;
  c.base.ty = tds::TypeInfo::sized(tds::VarLenType::Intn, 4);
  return c;
}

// Both sides get the same name and nullability, so a mismatch can come only from the target column
// it is paired with. The index is what a diagnostic later reports as its field index.
arrow_mssql::ColumnMapping mapping(std::string name, std::size_t index, bool nullable) {
  arrow_mssql::ColumnMapping m;
  m.arrow_name = m.mssql_name = std::move(name);
  m.arrow_data_type = arrow::int32();
  m.arrow_field_index = index;
  m.arrow_nullable = m.mssql_nullable = nullable;
  m.mssql_type = arrow_mssql::PlannedSqlServerType::int_();
  return m;
}

// The column with 0x01 alone lacks the updateable bit and drops out; the other two keep their
// order.
TEST(BulkTarget, OnlyUpdateableColumnsTakePart) {
  auto kept = filter_updateable_columns({column("a", 0x09), column("computed", 0x01), column("b", 0x08)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].col_name, "a");
  EXPECT_EQ(kept[1].col_name, "b");
}

// A wrong column count does not end the check: the pairs that exist are still compared, so one
// call returns both problems. Column c has no partner and is covered by the count message alone.
TEST(BulkTarget, MappingCheckCollectsEveryMismatch) {
  std::vector<tds::MetaDataColumn> columns{column("ID", 0x09), column("b", 0x08), column("c", 0x08)};
  std::vector<arrow_mssql::ColumnMapping> mappings{mapping("id", 0, true), mapping("b", 1, true)};
  auto r = validate_bulk_target_mappings(columns, mappings);
  ASSERT_FALSE(r.has_value());
  const auto* d = r.error().diagnostics();
  ASSERT_NE(d, nullptr);
  // Column b is NOT NULL and its mapping nullable: nullability alone is no mismatch (a NULL that
  // arrives is refused by the cells, naming its row).
  ASSERT_EQ(d->diagnostics.size(), 2u);
  EXPECT_EQ(d->diagnostics[0].message, "bulk target has 3 updateable column(s) but mappings contain 2 column(s)");
  // The count concerns the whole target, so its diagnostic names no field.
  EXPECT_FALSE(d->diagnostics[0].field.has_value());
  // Names are compared with case: ID and id differ.
  EXPECT_EQ(d->diagnostics[1].message, "bulk target column name ID does not match planned MSSQL column name id");
  EXPECT_EQ(d->diagnostics[1].field->index, 0u);
  // Name and type agree in these three calls, so only nullability could make them fail: both
  // nullable, then a nullable mapping on a NOT NULL target, then the reverse.
  EXPECT_TRUE(validate_bulk_target_mappings(std::vector{column("id", 0x09)}, std::vector{mapping("id", 0, true)}).has_value());
  EXPECT_TRUE(validate_bulk_target_mappings(std::vector{column("id", 0x08)}, std::vector{mapping("id", 0, true)}).has_value());
  EXPECT_TRUE(validate_bulk_target_mappings(std::vector{column("id", 0x09)}, std::vector{mapping("id", 0, false)}).has_value());
}

report::WriteReportIdentity identity() {
  report::WriteReportIdentity id;
  id.output_name = "out";
  id.target_table = {"dbo", "t"};
  id.load_mode = report::LoadMode::Replace;
  return id;
}

// The common starting error: a failed swap whose report says cleanup was not attempted, so a
// status set later shows as a change.
CoreError failed_write() {
  auto progress = nothing_written_progress(false, CleanupStatus::NotAttempted);
  return write_phase_failure(MssqlWritePhase::SwapTarget, report::new_write_report(identity(), progress), "swap broke");
}

// Recording the outcome of cleanup must not hide the first failure. The phase stays SwapTarget,
// and a cleanup error is added behind the original message instead of replacing it.
TEST(CleanupRecord, StatusAndFailureKeepThePhaseAndTheMessage) {
  auto done = with_cleanup_status(failed_write(), CleanupStatus::Succeeded);
  EXPECT_EQ(done.failure_context()->report.cleanup, CleanupStatus::Succeeded);
  EXPECT_EQ(done.failure_context()->phase, MssqlWritePhase::SwapTarget);
  EXPECT_EQ(done.get_if<CoreError::MssqlWritePhase>()->message, "swap broke");

  // The tab gives the escaping something to work on.
  CoreError cleanup = CoreError(CoreError::Config{"drop\tfailed \u00e9"});
  auto failed = with_cleanup_failure(failed_write(), cleanup);
  const auto* wp = failed.get_if<CoreError::MssqlWritePhase>();
  EXPECT_EQ(wp->message, "swap broke; cleanup failed: " + cleanup.display());
  EXPECT_EQ(failed.failure_context()->report.cleanup, CleanupStatus::Failed);
  ASSERT_TRUE(failed.failure_context()->cleanup_error.has_value());
  // Looks for the two characters backslash and t, not for a tab.
  EXPECT_NE(failed.failure_context()->cleanup_error->find("\\t"), std::string::npos);  // escaped
  EXPECT_EQ(failed.failure_context()->phase, MssqlWritePhase::SwapTarget);

  // other errors pass unchanged
  auto plain = with_cleanup_failure(CoreError(CoreError::Config{"x"}), cleanup);
  // A Config error is not a write failure, so the cleanup error is not added to it. The comparison
  // goes through the displayed text.
  EXPECT_EQ(plain.display(), CoreError(CoreError::Config{"x"}).display());
}

// Appends first, then prepends to the list that already holds b, so the order a, b proves the
// prepend went in front. A size of two also shows that failed_write() brings no timings of its
// own.
TEST(FailureTimings, PutAheadOrAfterTheContextsOwn) {
  auto e = append_failure_timings(failed_write(), {PhaseTimingReport::not_started("b", ValidationReason::NotExecuted)});
  e = prepend_failure_timings(std::move(e), {PhaseTimingReport::not_started("a", ValidationReason::NotExecuted)});
  const auto& t = e.failure_context()->report.phase_timings;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].phase_name, "a");
  EXPECT_EQ(t[1].phase_name, "b");
}

}  // namespace
}  // namespace quorvel::sql_server

namespace quorvel::sql_server {
namespace {

// Like column(), but with the type chosen by the caller and the flags fixed to updateable and
// nullable, so that only type differences count.
tds::MetaDataColumn typed(std::string name, tds::TypeInfo type) {
  tds::MetaDataColumn c;
  c.col_name = std::move(name);
  c.base.flags = 0x09;
  c.base.ty = std::move(type);
  return c;
}

// The encoder plan is built from an Arrow schema with decimal(18,2) and int32, then held against
// target columns. Decimaln and Numericn differ only in their type code and must both match the
// same decimal encoder.
TEST(BulkTarget, NumericTargetsPassTheDirectCheckAsDecimalDoes) {
  auto schema = arrow::schema({arrow::field("d", arrow::decimal128(18, 2)), arrow::field("i", arrow::int32())});
  auto mapped = arrow_mssql::plan_table_mapping(*schema, {});
  ASSERT_TRUE(mapped.has_value());
  auto plan = arrow_mssql::build_writer_plan(arrow_mssql::WriteBackend::DirectRawBulk, {}, mapped->mappings);
  // Also asserts that a direct encoder was planned, as it is dereferenced from here on.
  ASSERT_TRUE(plan.has_value() && plan->direct_encoder);
  const auto int4 = tds::TypeInfo::sized(tds::VarLenType::Intn, 4);
  for (auto code : {tds::VarLenType::Decimaln, tds::VarLenType::Numericn}) {
    std::vector<tds::MetaDataColumn> columns{typed("d", tds::TypeInfo::precision(code, 9, 18, 2)), typed("i", int4)};
    EXPECT_TRUE(validate_bulk_target_direct_plan(columns, *plan->direct_encoder).has_value());
  }
  // Both columns are wrong, scale 3 against 2 and eight bytes against four. Each gets its own
  // diagnostic, in column order.
  std::vector<tds::MetaDataColumn> wrong{typed("d", tds::TypeInfo::precision(tds::VarLenType::Numericn, 9, 18, 3)),
                                         typed("i", tds::TypeInfo::sized(tds::VarLenType::Intn, 8))};
  auto r = validate_bulk_target_direct_plan(wrong, *plan->direct_encoder);
  ASSERT_FALSE(r.has_value());
  const auto& d = r.error().diagnostics()->diagnostics;
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].message, "bulk target decimal precision/scale (18,3) does not match direct encoder precision/scale (18,2)");
  EXPECT_EQ(d[1].message, "bulk target column type Int8 does not match direct encoder type Int4");
  EXPECT_EQ(d[1].field->name, "i");
  // A type built with sized() carries no precision or scale to compare, which must be reported and
  // not taken as a match.
  std::vector<tds::MetaDataColumn> no_precision{typed("d", tds::TypeInfo::sized(tds::VarLenType::Decimaln, 9)), typed("i", int4)};
  auto m = validate_bulk_target_direct_plan(no_precision, *plan->direct_encoder);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().diagnostics()->diagnostics.back().message, "bulk target decimal precision/scale metadata is not available");
}

}  // namespace
}  // namespace quorvel::sql_server
