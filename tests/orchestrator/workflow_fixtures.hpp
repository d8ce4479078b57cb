/*
 * Builds sessions and lazy tables for the workflow tests and turns query results and streams into
 * text that is easy to compare. A test usually starts with new_session, adds sources, derives
 * tables from SQL over them, then drains a table or queries the session. Setup problems are
 * recorded as test failures inside the helpers, so callers get plain values back. Streams are
 * coroutines; the drain helpers run them to their end on a private io_context, so a test needs no
 * event loop of its own.
 */
#pragma once
// Sessions over real Delta tables and stream draining, shared by the workflow tests.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <duckdb.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "orchestrator/delta_fixtures.hpp"
#include "orchestrator/query_handoff/query_handoff.hpp"
#include "orchestrator/session/session.hpp"

namespace quorvel::testing {

// `workers`: the runtime's worker count (default: the CPUs the process may run on).
inline orchestrator::QuorvelSession new_session(orchestrator::SessionOptions options = {},
                                                std::optional<std::size_t> workers = std::nullopt) {
  auto runtime = orchestrator::QuorvelRuntime::create({workers});
  EXPECT_TRUE(runtime.has_value());
  // The session takes over the runtime, so callers keep only the session alive.
  auto session = orchestrator::QuorvelSession::create(std::move(options), std::move(*runtime));
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().display());
  return std::move(*session);
}

inline orchestrator::LazyTable add_source(orchestrator::QuorvelSession& session, const std::string& name,
                                          const std::string& table) {
  auto lazy = session.register_delta_source({std::nullopt, name, delta_table(table), {}});
  // An expectation rather than an assertion, because a fatal assertion cannot leave a function
  // that returns a value. After a failure the test goes on with a default LazyTable.
  EXPECT_TRUE(lazy.has_value()) << (lazy ? "" : lazy.error().display());
  return lazy.value_or(orchestrator::LazyTable{});
}

inline orchestrator::LazyTable pending(orchestrator::QuorvelSession& session, std::string_view sql) {
  auto lazy = session.table_from_sql(sql);
  EXPECT_TRUE(lazy.has_value()) << sql << ": " << (lazy ? "" : lazy.error().display());
  return lazy.value_or(orchestrator::LazyTable{});
}

inline orchestrator::LazyTable alias(orchestrator::QuorvelSession& session, std::string_view sql, const std::string& name) {
  // The SQL is planned first and the resulting handle is then registered. If planning fails, the
  // default handle still goes to the registration, so one bad query can report two failures.
  auto aliased = session.register_derived_alias(pending(session, sql), name);
  EXPECT_TRUE(aliased.has_value()) << (aliased ? "" : aliased.error().display());
  return aliased.value_or(orchestrator::LazyTable{});
}

template <class T>
T run_on_io(asio::awaitable<T> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  // Returns once the coroutine has finished and no work is left, so the future is ready on the
  // next line. `get` also rethrows an exception that escaped the coroutine.
  io.run();
  return future.get();
}

// Every batch of a stream, then its end or its first error.
struct Drained {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // When set, `batches` holds what arrived before the failure.
  std::optional<report::CoreError> error;
  std::int64_t rows() const {
    std::int64_t n = 0;
    for (const auto& b : batches) n += b->num_rows();
    return n;
  }
};

// Keeps two kinds of failure apart: a stream that cannot be opened is the outer error, while one
// that breaks midway still returns a Drained with its batches and `error` set.
inline asio::awaitable<std::expected<Drained, report::CoreError>> drain_factory(sql_server::OutputStreamFactory factory) {
  auto stream = co_await factory();
  if (!stream) co_return std::unexpected(stream.error());
  Drained out;
  for (;;) {
    auto next = co_await (*stream)->next();
    if (!next) {
      out.error = next.error();
      break;
    }
    // A successful result holding a null batch marks the end of the stream, so it has to be tested
    // after the error.
    if (!*next) break;
    out.batches.push_back(std::move(*next));
  }
  co_return out;
}

inline std::expected<Drained, report::CoreError> drain(sql_server::OutputStreamFactory factory) {
  return run_on_io(drain_factory(std::move(factory)));
}

inline std::expected<Drained, report::CoreError> drain(const orchestrator::QuorvelSession& session,
                                                       const orchestrator::LazyTable& table,
                                                       orchestrator::SourceUsageLogHandle usage = nullptr) {
  auto factory = orchestrator::query_handoff_stream_factory(session, table, std::move(usage));
  // Fails before a stream is opened; callers see it in the same place as an opening error.
  if (!factory) return std::unexpected(factory.error());
  return drain(std::move(*factory));
}

// The rows of a query, as text, in order.
inline std::vector<std::string> query_rows(const orchestrator::QuorvelSession& session, const std::string& sql) {
  auto connection = session.context().connect();
  auto result = connection->Query(sql);
  EXPECT_FALSE(result->HasError()) << result->GetError();
  std::vector<std::string> rows;
  while (auto chunk = result->FetchRaw()) {
    // Both a null chunk and an empty one end the result.
    if (chunk->size() == 0) break;
    for (duckdb::idx_t r = 0; r < chunk->size(); ++r) {
      std::string row;
      // The separator follows the last cell too: a single count of 6 becomes "6|", the form that
      // callers compare with.
      for (duckdb::idx_t c = 0; c < chunk->ColumnCount(); ++c) row += chunk->GetValue(c, r).ToString() + "|";
      rows.push_back(row);
    }
  }
  return rows;
}

// The rows of drained batches, as text, in order.
inline std::vector<std::string> batch_rows(const Drained& drained) {
  std::vector<std::string> rows;
  for (const auto& b : drained.batches) {
    for (std::int64_t r = 0; r < b->num_rows(); ++r) {
      std::string row;
      for (int c = 0; c < b->num_columns(); ++c) {
        auto scalar = b->column(c)->GetScalar(r);
        // A null cell and one that cannot be read both become "NULL", so a row of 1 and null reads
        // "1|NULL|".
        row += (scalar.ok() && (*scalar)->is_valid ? (*scalar)->ToString() : "NULL") + "|";
      }
      rows.push_back(row);
    }
  }
  return rows;
}

}  // namespace quorvel::testing
