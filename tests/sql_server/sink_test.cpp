// The sink's paths that end before any server answers: planning and connect failures.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "sql_server/execution/sink/sink.hpp"
#include "test_streams.hpp"

namespace quorvel::sql_server {
namespace {

class CountingStream final : public RecordBatchStream {
 public:
  explicit CountingStream(int* polls) : polls_(polls) {}
  asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError>> next() override {
    ++*polls_;
    co_return nullptr;
  }

 private:
  int* polls_;
};

std::expected<MssqlWriteReport, CoreError> sink(std::shared_ptr<arrow::Schema> schema, std::string conn,
                                                report::LoadMode mode, int* polls) {
  report::ResolvedOutputTarget target;
  target.output_name = "out";
  target.target_table = {"dbo", "t"};
  target.connection.connection_string = std::move(conn);
  target.load_mode = mode;
  asio::io_context io;
  std::optional<std::expected<MssqlWriteReport, CoreError>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out = co_await write_batch_stream_to_mssql(schema, std::move(target), {}, {}, std::make_unique<CountingStream>(polls),
                                               TargetValidationMode::Require);
  }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(Sink, PlanningFailureNeverPollsTheStream) {
  int polls = 0;
  auto schema = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("a", arrow::int64())});
  auto r = sink(schema, "server=tcp:127.0.0.1,1;user id=sa;password=x", report::LoadMode::CreateAndLoad, &polls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "duplicate_mssql_output_field");
  EXPECT_EQ(r.error().failure_context(), nullptr);
  EXPECT_EQ(polls, 0);
}

TEST(Sink, ConnectFailuresReportOneFailedTiming) {
  struct Case { std::string conn; report::LoadMode mode; std::string message; CleanupStatus cleanup; };
  const std::vector<Case> cases{
      {"server=tcp:127.0.0.1,;password=secret;;;=", report::LoadMode::AppendExisting,
       "SQL Server connection string is invalid", CleanupStatus::NotApplicable},
      {"server=tcp:no-such-host.invalid,1433;user id=sa;password=secret", report::LoadMode::Replace,
       "TCP connection to SQL Server failed: could not resolve to any address", CleanupStatus::NotAttempted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    int polls = 0;
    auto r = sink(testing::generated_schema(), c.conn, c.mode, &polls);
    ASSERT_FALSE(r.has_value());
    const auto* ctx = r.error().failure_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->phase, MssqlWritePhase::Connect);
    EXPECT_TRUE(r.error().display().ends_with(c.message)) << r.error().display();
    EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
    ASSERT_EQ(ctx->report.phase_timings.size(), 1u);
    EXPECT_EQ(ctx->report.phase_timings[0].phase_name, "sql_server_connection");
    EXPECT_EQ(ctx->report.phase_timings[0].status, report::PhaseStatus::failed());
    EXPECT_EQ(ctx->report.output_row_count, report::RowCountQuality::partial(0));
    EXPECT_EQ(ctx->report.batch_shaping.status, report::PhaseStatus::failed());
    EXPECT_EQ(ctx->report.validation_status, report::ValidationStatus::skipped(report::ValidationReason::NotExecuted));
    EXPECT_EQ(ctx->report.cleanup, c.cleanup);
    EXPECT_EQ(polls, 0);
  }
}

}  // namespace
}  // namespace quorvel::sql_server
