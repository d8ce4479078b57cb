// The serial output runner: order, skip after the first failure, and the workflow timings it adds.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "sql_server/execution/workflow/runner.hpp"
#include "test_streams.hpp"

namespace quorvel::sql_server {
namespace {

using report::PhaseStatus;
using report::ValidationReason;

// The counter belongs to the test and is written through a raw pointer, so it must outlive the
// run. The planning timing is preset to show that the runner keeps it ahead of its own entries.
OutputWorkItem item(std::string name, bool setup_fails, int* opened) {
  OutputWorkItem w;
  w.target.output_name = std::move(name);
  w.target.target_table = {"dbo", "t"};
  w.planning_timings = {PhaseTimingReport::not_started("output_schema_planning", ValidationReason::NotExecuted)};
  // The coroutine reads its captures from the closure, not from its own frame, so the work item
  // must stay alive until the awaited call has finished.
  w.open_stream = [setup_fails, opened]() -> asio::awaitable<std::expected<RecordBatchStreamPtr, CoreError>> {
    // Counted before the failure branch, so a failed setup still registers as an attempt to open.
    ++*opened;
    if (setup_fails) co_return std::unexpected(CoreError(CoreError::Config{"no stream\nhere"}));
    co_return testing::memory_stream({});
  };
  return w;
}

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  // The lambda itself is handed to co_spawn, which keeps it alive while the coroutine runs;
  // calling it here would leave the coroutine with a dead closure. The captured locals stay valid
  // because io.run() returns only once the work is done.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// Stands in for the real write: it ignores the stream and returns a report with a single
// "validation" timing. Any other timing in an outcome was therefore added by the runner.
SqlWriteStep sink_writes_report() {
  return [](OutputWorkItem& w, RecordBatchStreamPtr) -> asio::awaitable<std::expected<MssqlWriteReport, CoreError>> {
    report::WriteReportIdentity id;
    id.output_name = w.target.output_name;
    report::MssqlWriteProgress p;
    p.phase_timings = {PhaseTimingReport::not_started("validation", ValidationReason::NotExecuted)};
    co_return report::new_write_report(id, p);
  };
}

// Reduces each timing to name and status, so tests can compare entries as plain pairs.
std::vector<std::pair<std::string, report::PhaseStatus>> names(const std::vector<PhaseTimingReport>& t) {
  std::vector<std::pair<std::string, report::PhaseStatus>> out;
  for (const auto& x : t) out.emplace_back(x.phase_name, x.status);
  return out;
}

TEST(SerialRunner, SkipsEveryOutputAfterTheFirstFailure) {
  int opened_a = 0, opened_b = 0, opened_c = 0;
  std::vector<OutputWorkItem> items;
  items.push_back(item("A", false, &opened_a));
  items.push_back(item("B", true, &opened_b));
  items.push_back(item("C", false, &opened_c));
  auto outcomes = run(run_mssql_outputs(std::move(items), 1, sink_writes_report()));
  ASSERT_TRUE(outcomes.has_value());
  ASSERT_EQ(outcomes->size(), 3u);

  // std::get throws if the outcome holds another alternative, so this line also checks that A
  // succeeded.
  const auto& a = std::get<report::WriteAllOutputSucceeded>((*outcomes)[0]).report;
  const auto c = PhaseStatus::completed();
  auto a_names = names(a.phase_timings);
  // The order is planning, stream setup, write, then the entries from the sink's own report.
  ASSERT_EQ(a_names.size(), 4u);
  EXPECT_EQ(a_names[0].first, "output_schema_planning");
  EXPECT_EQ(a_names[1], std::make_pair(std::string("output_stream_setup"), c));
  EXPECT_EQ(a_names[2], std::make_pair(std::string("sql_write"), c));
  EXPECT_EQ(a_names[3].first, "validation");

  const auto& b = std::get<report::WriteAllOutputFailure>((*outcomes)[1]);
  EXPECT_EQ(b.error, "configuration error: no stream\\nhere");  // a line feed as backslash and n
  EXPECT_FALSE(b.context.has_value());
  // B never reached the write step, so there is no count to give, not even zero.
  EXPECT_EQ(b.output_row_count, report::RowCountQuality::unavailable());
  EXPECT_EQ(names(b.phase_timings)[1], std::make_pair(std::string("output_stream_setup"), PhaseStatus::failed()));
  EXPECT_EQ(names(b.phase_timings)[2], std::make_pair(std::string("sql_write"), PhaseStatus::not_started(ValidationReason::NotExecuted)));
  // The sink never ran for B, so this entry comes from the runner. Its reason differs from that of
  // sql_write: validation was cut off by an earlier failure.
  EXPECT_EQ(names(b.phase_timings)[3], std::make_pair(std::string("validation"), PhaseStatus::not_started(ValidationReason::FailureBeforeValidation)));

  const auto& skipped = std::get<report::WriteAllOutputSkipped>((*outcomes)[2]);
  EXPECT_EQ(skipped.reason.failed_output_name, "B");
  EXPECT_EQ(opened_a, 1);
  EXPECT_EQ(opened_b, 1);
  EXPECT_EQ(opened_c, 0);  // a skipped output never opens its stream
}

TEST(SerialRunner, ParallelismMustBeExactlyOne) {
  int opened = 0;
  // Zero and two are both refused, each with its own message. The error covers the whole call, so
  // there are no outcomes per output.
  for (std::uint64_t n : {0u, 2u}) {
    std::vector<OutputWorkItem> items;
    items.push_back(item("A", false, &opened));
    auto r = run(run_mssql_outputs(std::move(items), n, sink_writes_report()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "mssql_workflow_planning");
    EXPECT_TRUE(r.error().display().ends_with(n == 0 ? "max_parallel_outputs must be at least 1"
                                                     : "parallel MSSQL output writers are not supported; requested 2"))
        << r.error().display();
  }
  // Shared by both rounds and still zero: the check comes before any stream is opened.
  EXPECT_EQ(opened, 0);
  // An empty list is valid and yields an empty list of outcomes, not an error.
  auto empty = run(run_mssql_outputs({}, 1, sink_writes_report()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quorvel::sql_server
