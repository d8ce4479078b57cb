// Results in arrays reserved for the whole batch hold what DuckDB's own Arrow format gives, cut at
// the batch size and at the engine's batch boundaries the same way.
#include "query_engine/arrow_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>
#include <duckdb/main/query_result_stream.hpp>

#include "query_engine/context.hpp"

namespace q = quorvel::query_engine;

namespace {

// Every kind of column an output reads, with nulls, long and inlined text and nested values.
std::string typed_rows(std::int64_t rows, const std::string& order) {
  return "SELECT i, CAST(i AS INTEGER) % 7 AS small, CAST(i AS HUGEINT) * 1000000000000 AS huge, "
         "CAST(i AS DECIMAL(18,4)) / 3 AS dec18, CAST(i AS DECIMAL(38,10)) / 7 AS dec38, i / 3.0 AS dbl, "
         "CASE WHEN i % 5 = 0 THEN NULL ELSE repeat('t', CAST(i % 40 AS INTEGER)) || CAST(i AS VARCHAR) END AS txt, "
         "CAST(CAST(i AS VARCHAR) AS BLOB) AS bin, DATE '2001-01-01' + CAST(i % 9000 AS INTEGER) AS d, "
         "TIMESTAMP '2001-01-01' + to_microseconds(i * 1000) AS ts, "
         "CASE WHEN i % 3 = 0 THEN NULL ELSE i % 2 = 0 END AS flag, "
         "CAST(lpad(to_hex(i), 32, '0') AS UUID) AS id, [i, i + 1] AS pair, {'k': i, 'v': CAST(i AS VARCHAR)} AS rec "
         "FROM range(" + std::to_string(rows) + ") t(i)" + order;
}

template <class Format>
std::vector<std::shared_ptr<arrow::RecordBatch>> fetch_all(duckdb::Connection& connection, const std::string& sql,
                                                           std::uint64_t batch_size) {
  auto submitted = connection.Submit(sql, duckdb::shared_ptr<duckdb::ResultFormat>(duckdb::make_shared_ptr<Format>(batch_size)));
  EXPECT_FALSE(submitted->HasError()) << submitted->GetError();
  if (submitted->HasError()) return {};
  duckdb::QueryResultStream<Format> stream(std::move(submitted));
  duckdb::vector<std::string> names;
  for (const auto& name : stream.GetNames()) names.push_back(name.GetIdentifierName());
  ArrowSchema exported{};
  duckdb::ArrowConverter::ToArrowSchema(&exported, stream.GetTypes(), names, stream.GetClientProperties());
  auto schema = arrow::ImportSchema(&exported).ValueOrDie();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  while (auto array = stream.Fetch()) {
    ArrowArray moved;
    array->MoveTo(moved);
    batches.push_back(arrow::ImportRecordBatch(&moved, schema).ValueOrDie());
  }
  EXPECT_FALSE(stream.HasError()) << stream.GetError();
  return batches;
}

struct Case {
  std::uint64_t batch_size;
  std::int64_t rows;
  const char* order;  // unsorted, range keeps its order across threads, but a thread's run ends a batch early
};

class PresizedArrowResults : public ::testing::TestWithParam<Case> {};

TEST_P(PresizedArrowResults, HoldWhatDuckDbsArrowFormatGivesInTheSameBatches) {
  const auto& c = GetParam();
  auto made = q::EngineContext::create({4, std::nullopt, std::nullopt});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto connection = (*made)->connect();
  const auto sql = typed_rows(c.rows, c.order);

  auto ours = fetch_all<q::PresizedArrowFormat>(*connection, sql, c.batch_size);
  auto theirs = fetch_all<duckdb::ArrowFormat>(*connection, sql, c.batch_size);
  ASSERT_FALSE(ours.empty());
  ASSERT_FALSE(theirs.empty());

  std::int64_t rows = 0;
  std::vector<std::int64_t> our_sizes, their_sizes;
  for (const auto& batch : ours) {
    EXPECT_GT(batch->num_rows(), 0);
    EXPECT_LE(batch->num_rows(), static_cast<std::int64_t>(c.batch_size));
    ASSERT_TRUE(batch->ValidateFull().ok());
    rows += batch->num_rows();
    our_sizes.push_back(batch->num_rows());
  }
  EXPECT_EQ(rows, c.rows);
  for (const auto& batch : theirs) their_sizes.push_back(batch->num_rows());
  // Unsorted, threads take the ranges in any order, so where a batch ends early varies.
  if (*c.order) {
    EXPECT_EQ(our_sizes, their_sizes);
  }
  auto our_table = arrow::Table::FromRecordBatches(ours).ValueOrDie()->CombineChunks().ValueOrDie();
  auto their_table = arrow::Table::FromRecordBatches(theirs).ValueOrDie()->CombineChunks().ValueOrDie();
  EXPECT_TRUE(our_table->Equals(*their_table));
}

INSTANTIATE_TEST_SUITE_P(BatchSizes, PresizedArrowResults,
                         ::testing::Values(Case{1, 3000, " ORDER BY i"}, Case{1000, 70001, " ORDER BY i"},
                                           Case{2048, 70001, " ORDER BY i"}, Case{2049, 70001, " ORDER BY i"},
                                           Case{65536, 200001, " ORDER BY i"}, Case{65536, 300000, ""},
                                           Case{3000, 100000, ""}, Case{q::PresizedArrowFormat::kMaxReservedRows + 5,
                                                                        300000, " ORDER BY i"}));

}  // namespace
