// The query handoff: session tables as record-batch streams, the schema they carry, and the
// errors of each step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <arrow/type.h>

#include "orchestrator/sql_server_workflows/output.hpp"
#include "orchestrator/workflow_fixtures.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

using o::LazyTable;
using r::CoreError;
using t::add_source;
using t::drain;
using t::new_session;

}  // namespace

// A fresh session with one registered source, so `sources()[0]` is the table that was drained. The
// usage log passed to `drain` is checked afterwards, which ties the recorded source to a real
// read.
TEST(QueryHandoff, ASourceStreamsItsRowsWithItsOwnSchema) {
  auto session = new_session();
  auto part = add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto usage = std::make_shared<o::SourceUsageLog>();
  auto drained = drain(session, part, usage);
  // Failure has two layers here: no result at all, or a result that carries an error beside its
  // batches. The first check must come first, because `drained->error` can be read only when there
  // is a result.
  ASSERT_TRUE(drained.has_value()) << drained.error().display();
  ASSERT_FALSE(drained->error) << drained->error->display();
  EXPECT_EQ(drained->rows(), 7);
  // This loop would pass on zero batches; the count of 7 rows above rules that out. `Equals`
  // ignores schema metadata unless told otherwise, so names, types and nullability are what is
  // compared here.
  for (const auto& b : drained->batches) EXPECT_TRUE(b->schema()->Equals(*session.sources()[0].schema));
  EXPECT_EQ(o::handoff_used_sources(usage).size(), 1u);
}

TEST(QueryHandoff, EverySourceOutputCarriesTheSourceSchemaAndEveryRow) {
  // Tables covering every Delta primitive (integers of each width, float, double, decimals, string,
  // binary, boolean, date, timestamp with and without zone), partition columns, non-nullable fields
  // and nulls.
  const std::vector<std::string> tables = {
      "kernel/basic-decimal-table", "kernel/data-reader-timestamp_ntz",
      "kernel/mixed-nulls",                  "kernel/timestamp-partitioned-table",
      "kernel/external-table-different-nullability", "delta-rs/delta-2.2.0-partitioned-types",
      "delta-rs/partition-type-primitives",  "delta-rs/delta-0.8.0-null-partition"};
  // Counts the tables that got through planning and draining, since the loop skips a table the
  // planner rejects.
  std::size_t checked = 0;
  for (const auto& name : tables) {
    SCOPED_TRACE(name);
    o::SessionOptions options;
    options.default_mssql_connection = r::MssqlConnectionConfig{"server=tcp:127.0.0.1,1", std::nullopt};
    // Some of the tables hold timestamps with a zone. This policy selects SQL Server's
    // offset-carrying type for them when the output is planned.
    options.schema_options.timezone_policy = quorvel::arrow_mssql::TimezonePolicy::DateTimeOffset;
    // A new session for each table lets the alias `src` be reused and keeps the table under test
    // at index 0 of `sources()`.
    auto session = new_session(std::move(options));
    auto lazy = session.register_delta_source({std::nullopt, "src", t::delta_table(name), {}});
    ASSERT_TRUE(lazy.has_value()) << lazy.error().display();
    const auto& schema = session.sources()[0].schema;
    // Only types the target planner accepts reach the writer.
    auto plan = o::plan_output(session, {*lazy, "out", "dbo", "out", std::nullopt, r::LoadMode::CreateAndLoad,
                                         r::RunMode::Execute});
    // A rejected plan fails the test but lets the remaining tables run. The ASSERT checks in this
    // loop behave differently: they leave the whole test at the first failure.
    if (!plan) {
      ADD_FAILURE() << "not planned: " << plan.error().debug_string();
      continue;
    }
    auto drained = drain(session, *lazy);
    ASSERT_TRUE(drained.has_value()) << drained.error().display();
    ASSERT_FALSE(drained->error) << drained->error->display();
    for (const auto& batch : drained->batches) {
      // Stricter than the plain comparison in the first test: key-value metadata on the schema and
      // its fields must match too.
      EXPECT_TRUE(batch->schema()->Equals(*schema, /*check_metadata=*/true))
          << batch->schema()->ToString() << "\nvs\n" << schema->ToString();
      // Arrow's `Validate` checks the structure cheaply, such as column lengths and types against
      // the schema. It does not examine every value.
      EXPECT_TRUE(batch->Validate().ok());
    }
    // `query_rows` ends each column value with a bar, so a count of 7 reads back as `7|`. The
    // engine's own count is the reference, which catches rows lost or repeated in the stream.
    EXPECT_EQ(std::to_string(drained->rows()) + "|", t::query_rows(session, "SELECT count(*) FROM src")[0]);
    ++checked;
  }
  EXPECT_GE(checked, 7u);
}

TEST(QueryHandoff, DerivedSqlOverEveryPrimitiveCarriesItsPlannedSchema) {
  o::SessionOptions options;
  options.default_mssql_connection = r::MssqlConnectionConfig{"server=tcp:127.0.0.1,1", std::nullopt};
  options.schema_options.timezone_policy = quorvel::arrow_mssql::TimezonePolicy::DateTimeOffset;
  auto session = new_session(std::move(options));
  add_source(session, "src", "kernel/stats-writing-all-types/delta");
  // The last three columns have no counterpart in the source: a decimal from integer plus literal,
  // a column of nulls whose type comes only from its cast, and a boolean. Their schema has to come
  // from planning the query.
  const auto sql = "SELECT byte_col, short_col, int_col, long_col, float_col, double_col, date_col, timestamp_col, "
                   "timestamp_ntz_col, string_col, decimal_col, boolean_col, binary_col, int_col + 0.5 AS mixed, "
                   "NULL::VARCHAR AS nothing, uuid() IS NOT NULL AS flag FROM src";
  auto table = t::pending(session, sql);
  auto plan = o::plan_output(session, {table, "out", "dbo", "out", std::nullopt, r::LoadMode::CreateAndLoad,
                                       r::RunMode::Execute});
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_string();
  auto drained = drain(session, table);
  ASSERT_TRUE(drained.has_value() && !drained->error);
  // Without this the loop below would compare nothing and pass on an empty stream.
  ASSERT_FALSE(drained->batches.empty());
  for (const auto& b : drained->batches) {
    EXPECT_TRUE(b->schema()->Equals(*session.pending_tables()[0].schema, /*check_metadata=*/true));
  }
}

TEST(QueryHandoff, DerivedTablesStreamTheSchemaRecordedAtPlanning) {
  auto session = new_session();
  add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  add_source(session, "types", "delta-rs/delta-2.2.0-partitioned-types");
  // The ORDER BY matters to the test: the SQL is run several times, and the results are compared
  // as ordered lists.
  const auto sql = "SELECT p.value, t.c1 * 2 AS twice, t.c2, CAST(p.year AS INTEGER) AS y FROM part p JOIN types t "
                   "ON CAST(p.value AS INT) = t.c1 ORDER BY p.value";
  auto waiting = t::pending(session, sql);
  auto drained = drain(session, waiting);  // a pending table: read through its own query
  ASSERT_TRUE(drained.has_value()) << drained.error().display();
  ASSERT_FALSE(drained->error);
  for (const auto& b : drained->batches) EXPECT_TRUE(b->schema()->Equals(*session.pending_tables()[0].schema));
  EXPECT_EQ(t::batch_rows(*drained), t::query_rows(session, sql));

  // Draining did not use up the pending handle. The same handle now gets a name, and the second
  // drain must give the same rows through the named table.
  auto named = session.register_derived_alias(waiting, "joined");
  ASSERT_TRUE(named.has_value());
  auto again = drain(session, *named);
  ASSERT_TRUE(again.has_value() && !again->error);
  EXPECT_EQ(t::batch_rows(*again), t::query_rows(session, sql));
}

TEST(QueryHandoff, EachStepFailsWithItsOption) {
  auto session = new_session();
  add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto joined = t::alias(session, "SELECT value FROM part", "joined");
  // Creating the factory succeeds while the view still exists. The view is dropped afterwards, so
  // the failure must surface when the factory is called.
  auto factory = o::query_handoff_stream_factory(session, joined, nullptr);
  ASSERT_TRUE(factory.has_value());
  // The drop goes straight to the engine, not through a session method, so the handle `joined` is
  // kept while the view behind it is gone.
  t::query_rows(session, "DROP VIEW joined");
  auto missing = drain(std::move(*factory));
  ASSERT_FALSE(missing.has_value());
  const auto* e = missing.error().get_if<CoreError::BatchPipeline>();
  ASSERT_NE(e, nullptr) << missing.error().display();
  EXPECT_EQ(e->option, "registered_table");
  EXPECT_NE(e->message.find("joined"), std::string::npos);

  // No table with this name and id was registered. This failure is a planning error, unlike the
  // batch pipeline error for the dropped view above.
  auto unknown = drain(session, LazyTable{"ghost", 77, o::TableKind::DerivedSql});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "MSSQL workflow planning error: lazy table `ghost` is not registered in this session");
}

TEST(QueryHandoff, AFactoryReadsTheCatalogWhenItIsCalled) {
  auto session = new_session();
  add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto shared = t::alias(session, "SELECT value FROM part", "shared");
  // The factory is made while `shared` still reads `part`; the view is replaced before the call. A
  // factory that had fixed its query or rows at this point would return the old values instead of
  // `swapped`.
  auto factory = o::query_handoff_stream_factory(session, shared, nullptr);
  ASSERT_TRUE(factory.has_value());
  t::query_rows(session, "DROP VIEW shared");
  t::query_rows(session, "CREATE VIEW shared AS SELECT 'swapped' AS value");
  auto drained = drain(std::move(*factory));
  ASSERT_TRUE(drained.has_value() && !drained->error);
  EXPECT_EQ(t::batch_rows(*drained), std::vector<std::string>{"swapped|"});
}

TEST(QueryHandoff, AMissingDataFileArrivesAsAStreamError) {
  // The test deletes a file, so it works on a copy and leaves the shared fixture whole. The
  // process id in the name keeps test processes that run at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-handoff-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::copy(t::delta_table("delta-rs/delta-0.8.0-partitioned"), dir, std::filesystem::copy_options::recursive);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".parquet") {
      std::filesystem::remove(entry.path());
      // One missing file is enough. Leaving the loop here also avoids stepping a directory
      // iterator after its current entry has been removed.
      break;
    }
  }
  auto session = new_session();
  // Registration is expected to succeed: the Delta log still lists the deleted file, and its
  // absence shows when the data is read.
  auto lazy = session.register_delta_source({std::nullopt, "broken", dir.string(), {}});
  ASSERT_TRUE(lazy.has_value()) << lazy.error().display();
  auto drained = drain(session, *lazy);
  // Removed before the checks that follow, so a failed ASSERT among them does not leave the copy
  // behind.
  std::filesystem::remove_all(dir);
  // The error may arrive when the stream is opened or partway through reading. Both cases are
  // folded into one optional, and the checks below accept either.
  std::optional<CoreError> error = drained ? drained->error : std::optional<CoreError>(drained.error());
  ASSERT_TRUE(error.has_value());
  const auto* e = error->get_if<CoreError::BatchPipeline>();
  ASSERT_NE(e, nullptr) << error->display();
  EXPECT_EQ(e->option, "query_output_stream");
}

// A consumer that gives up (a failed write, a cancel from another thread) cancels the stream: the
// engine stops and every later pull fails with the stream's own error, batches it had buffered or not.
TEST(QueryHandoff, ACancelledStreamEndsWithItsError) {
  auto session = new_session();
  // A hundred million rows are far more than a first batch holds, so there is still data to
  // deliver when the cancel comes.
  auto table = t::pending(session, "SELECT r FROM range(100000000) t(r)");
  auto factory = o::query_handoff_stream_factory(session, table, nullptr);
  ASSERT_TRUE(factory.has_value()) << factory.error().display();
  auto outcome = t::run_on_io([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto stream = co_await (*factory)();
    if (!stream) co_return std::vector<std::string>{stream.error().display()};
    auto first = co_await (*stream)->next();
    // A pull can succeed and still hand back a null batch, so both the result and the pointer are
    // tested.
    seen.push_back(first && *first ? "batch" : "no batch");
    // The join makes the cancel finish before the next pull starts, which keeps the outcome
    // independent of thread timing. The raw pointer stays valid because `stream` outlives the
    // thread.
    std::thread([s = stream->get()] { s->cancel(); }).join();
    // Two pulls show that the error stays: the second must report the same text as the first.
    for (int i = 0; i < 2; ++i) {
      auto next = co_await (*stream)->next();
      seen.push_back(next ? "batch" : std::string(next.error().kind()) + ": " + next.error().display());
    }
    co_return seen;
  }());
  // A factory that fails returns a single entry, so the size is asserted before entries 1 and 2
  // are indexed.
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_EQ(outcome[0], "batch");
  EXPECT_NE(outcome[1].find("the output stream was cancelled"), std::string::npos) << outcome[1];
  EXPECT_TRUE(outcome[1].starts_with("batch_pipeline: ")) << outcome[1];
  EXPECT_EQ(outcome[2], outcome[1]);
}

// A pull that waits for the engine (one long aggregate) ends when the stream is cancelled from another
// thread; without that, the wait would last as long as the query.
TEST(QueryHandoff, CancelEndsAPullThatWaits) {
  auto session = new_session();
  // An aggregate yields its one row only after reading its whole input, here a million million
  // numbers, so the first pull has nothing to return and must wait.
  auto table = t::pending(session, "SELECT sum(r) AS s FROM range(1000000000000) t(r)");
  auto factory = o::query_handoff_stream_factory(session, table, nullptr);
  ASSERT_TRUE(factory.has_value()) << factory.error().display();
  auto outcome = t::run_on_io([&]() -> asio::awaitable<std::string> {
    auto stream = co_await (*factory)();
    if (!stream) co_return stream.error().display();
    // Declared after `stream`, so it is destroyed first, and a `jthread` joins on destruction. The
    // thread therefore cannot use the raw pointer after the stream is gone.
    std::jthread canceller([s = stream->get()] {
      // Gives the pull below time to start waiting. The sleep is on its own thread, so it does not
      // hold up the coroutine.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s->cancel();
    });
    auto next = co_await (*stream)->next();
    co_return next ? std::string("batch") : next.error().display();
  }());
  EXPECT_NE(outcome.find("the output stream was cancelled"), std::string::npos) << outcome;
}

// A call stopped while its stream starts does not wait for the engine (whose planner does not look
// at the interrupt): the stream comes back at once, cancelled, for the write to fail as a cancelled
// write does.
TEST(QueryHandoff, ACancelledCallGetsItsStreamCancelledWithoutWaitingForTheEngine) {
  auto session = new_session();
  auto table = t::pending(session, "SELECT sum(r) AS s FROM range(1000000000000) t(r)");
  quorvel::support::CancellationToken token;
  // Cancelled before the factory exists, so the call is already stopped when its stream starts and
  // no timing is involved.
  token.cancel();
  auto factory = o::query_handoff_stream_factory(session, table, nullptr, token);
  ASSERT_TRUE(factory.has_value()) << factory.error().display();
  auto outcome = t::run_on_io([&]() -> asio::awaitable<std::string> {
    auto stream = co_await (*factory)();
    if (!stream) co_return "no stream: " + stream.error().display();
    // The factory is expected to return a stream; the cancellation is then reported by its first
    // pull.
    auto next = co_await (*stream)->next();
    co_return next ? std::string("batch") : next.error().display();
  }());
  EXPECT_NE(outcome.find("the output stream was cancelled"), std::string::npos) << outcome;
}
