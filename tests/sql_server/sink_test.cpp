// The sink's paths that end before any server answers: planning and connect failures.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <cerrno>
#include <format>
#include <system_error>

#include "sql_server/execution/sink/sink.hpp"
#include "test_streams.hpp"

namespace quorvel::sql_server {
namespace {

// Counts polls in an int owned by the test, because the stream itself is moved into the sink and
// cannot be inspected afterwards. A null batch ends the stream, so even a first poll would deliver
// no rows.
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

// Drives one sink call to its end on a private io_context. The coroutine captures the parameters
// by reference, which holds because io.run() returns only after it has finished, and by then the
// result is set.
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
  // The two fields share a name but not a type; the name alone makes them duplicates.
  auto schema = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("a", arrow::int64())});
  auto r = sink(schema, "server=tcp:127.0.0.1,1;user id=sa;password=x", report::LoadMode::CreateAndLoad, &polls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "duplicate_mssql_output_field");
  // A planning failure carries no write context, unlike the connect failures below, which come
  // with a partial report.
  EXPECT_EQ(r.error().failure_context(), nullptr);
  EXPECT_EQ(polls, 0);
}

// A port nothing listens on: bound, then closed again.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The number must be read while the acceptor is open;
  // its destructor then closes the port on return.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Connect failures keep the system's own text; a refused connection string names the key and the
// rule it broke, never a value.
TEST(Sink, ConnectFailuresReportOneFailedTiming) {
  struct Case {
    std::string conn;
    report::LoadMode mode;
    std::string message;
    // Follows the load mode, not the kind of failure: appending has no table of its own to clean
    // up, while CreateAndLoad and Replace report that cleanup was not attempted.
    CleanupStatus cleanup;
    std::string cause;  // the last line of the source chain
  };
  // Both texts are taken from the error categories at run time, since their wording depends on the
  // platform.
  const std::string refused = std::system_category().message(ECONNREFUSED);
  const std::string not_found = asio::error::make_error_code(asio::error::host_not_found).message();
  // In the first string the lone "=" sits at index 40 and is pair 3, because the empty pieces
  // between semicolons are not counted. Its empty port goes unreported, so pairs are split and
  // checked before values are read. The second string drops that tail and does reach the port
  // error. In the third, the open brace swallows the rest of the string.
  const std::vector<Case> cases{
      {"server=tcp:127.0.0.1,;password=secret;;;=", report::LoadMode::AppendExisting,
       "SQL Server connection string is invalid", CleanupStatus::NotApplicable, "pair 3 (at index 40) has no key"},
      {"server=tcp:127.0.0.1,;password=secret", report::LoadMode::AppendExisting,
       "SQL Server connection string is invalid", CleanupStatus::NotApplicable,
       "key `server`: the port is empty (a decimal number up to 65535)"},
      {"server=tcp:127.0.0.1,1;password={secret;database=x", report::LoadMode::CreateAndLoad,
       "SQL Server connection string is invalid", CleanupStatus::NotAttempted,
       "key `password`: braced value is not closed by \\'}\\'"},
      {"server=tcp:127.0.0.1,1;encrypt=secret", report::LoadMode::CreateAndLoad,
       "SQL Server connection string is invalid", CleanupStatus::NotAttempted,
       "key `encrypt`: not a valid boolean (true, false, yes or no) nor DANGER_PLAINTEXT"},
      {"server=tcp:no-such-host.invalid,1433;user id=sa;password=secret", report::LoadMode::Replace,
       "TCP connection to SQL Server failed: " + not_found, CleanupStatus::NotAttempted, not_found},
      {std::format("server=tcp:127.0.0.1,{};user id=sa;password=secret", closed_port()), report::LoadMode::Replace,
       "TCP connection to SQL Server failed: " + refused, CleanupStatus::NotAttempted, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    int polls = 0;
    auto r = sink(testing::generated_schema(), c.conn, c.mode, &polls);
    ASSERT_FALSE(r.has_value());
    const auto* ctx = r.error().failure_context();
    // This must be an ASSERT, since the context is dereferenced on the lines that follow.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->phase, MssqlWritePhase::Connect);
    EXPECT_TRUE(r.error().display().ends_with(c.message)) << r.error().display();
    // Every connection string has the word planted in a value, once even under encrypt. Neither
    // the message nor any line of the source chain may repeat it.
    EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
    const auto chain = r.error().source_chain();
    ASSERT_FALSE(chain.empty());
    // The chain runs from the outer error to its root, so the last line holds the specific reason
    // that the general message leaves out.
    EXPECT_EQ(chain.back(), c.cause);
    for (const auto& line : chain) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // Only the connection phase has an entry; phases that were never reached are absent from the
    // list.
    ASSERT_EQ(ctx->report.phase_timings.size(), 1u);
    EXPECT_EQ(ctx->report.phase_timings[0].phase_name, "sql_server_connection");
    EXPECT_EQ(ctx->report.phase_timings[0].status, report::PhaseStatus::failed());
    // The count is a known zero, marked partial because the load did not finish.
    EXPECT_EQ(ctx->report.output_row_count, report::RowCountQuality::partial(0));
    EXPECT_EQ(ctx->report.batch_shaping.status, report::PhaseStatus::failed());
    EXPECT_EQ(ctx->report.validation_status, report::ValidationStatus::skipped(report::ValidationReason::NotExecuted));
    EXPECT_EQ(ctx->report.cleanup, c.cleanup);
    // The stream must stay untouched until a connection exists, so a failed connect consumes no
    // input.
    EXPECT_EQ(polls, 0);
  }
}

}  // namespace
}  // namespace quorvel::sql_server
