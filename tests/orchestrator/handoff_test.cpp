// The query handoff: session tables as record-batch streams, the schema they carry, and the
// errors of each step.
#include <gtest/gtest.h>

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "orchestrator/query_handoff/query_handoff.hpp"
#include "orchestrator/session/session.hpp"

namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace t = quorvel::testing;

namespace {

using o::LazyTable;
using r::CoreError;

o::QuorvelSession new_session(o::SessionOptions options = {}) {
  auto session = o::QuorvelSession::create(std::move(options));
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  return std::move(*session);
}

LazyTable add_source(o::QuorvelSession& session, const std::string& name, const std::string& table) {
  auto lazy = session.register_delta_source({std::nullopt, name, t::delta_table(table), {}});
  EXPECT_TRUE(lazy.has_value()) << (lazy ? "" : lazy.error().display());
  return lazy.value_or(LazyTable{});
}

// Every batch of a stream, or its first error.
struct Drained {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::optional<CoreError> error;
  std::int64_t rows() const {
    std::int64_t n = 0;
    for (const auto& b : batches) n += b->num_rows();
    return n;
  }
};

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return future.get();
}

asio::awaitable<std::expected<Drained, CoreError>> open_and_drain(std::shared_ptr<quorvel::query_engine::EngineContext> context,
                                                                 o::TableQuery query, o::SourceUsageLogHandle usage) {
  auto stream = co_await o::open_query_output_stream(std::move(context), std::move(query), std::move(usage));
  if (!stream) co_return std::unexpected(stream.error());
  Drained out;
  for (;;) {
    auto next = co_await (*stream)->next();
    if (!next) {
      out.error = next.error();
      break;
    }
    if (!*next) break;
    out.batches.push_back(std::move(*next));
  }
  co_return out;
}

std::expected<Drained, CoreError> drain(const o::QuorvelSession& session, const LazyTable& table,
                                        o::SourceUsageLogHandle usage = nullptr) {
  auto query = o::handoff_table_query(session, table);
  if (!query) return std::unexpected(query.error());
  return run(open_and_drain(session.shared_context(), std::move(*query), std::move(usage)));
}

}  // namespace

TEST(QueryHandoff, ASourceStreamsItsRowsWithItsOwnSchema) {
  auto session = new_session();
  auto part = add_source(session, "part", "delta-rs/delta-0.8.0-partitioned");
  auto usage = std::make_shared<o::SourceUsageLog>();
  auto drained = drain(session, part, usage);
  ASSERT_TRUE(drained.has_value()) << drained.error().display();
  ASSERT_FALSE(drained->error) << drained->error->display();
  EXPECT_EQ(drained->rows(), 7);
  for (const auto& b : drained->batches) EXPECT_TRUE(b->schema()->Equals(*session.sources()[0].schema));
  EXPECT_EQ(o::handoff_used_sources(usage).size(), 1u);
}
