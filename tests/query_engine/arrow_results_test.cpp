// Results joined into the data pool hold what DuckDB's own Arrow format gives, cut at the batch size
// and at the engine's batch boundaries the same way, for every kind of column and vector and every
// setting that changes DuckDB's Arrow types.
#include "query_engine/arrow_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arrow/c/bridge.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>
#include <duckdb/main/query_result_stream.hpp>

#include "query_engine/context.hpp"
#include "support/data_memory/data_memory_pool.hpp"

namespace q = quorvel::query_engine;

namespace {

// Every kind of column a query gives: each integer width, 128-bit integers, decimals of each storage
// width, floats with NaN and infinities, text empty, inlined, long and non-ASCII, binary, every time
// unit, UUIDs, booleans, literals (constant vectors), nested and other values; nulls in most.
std::string typed_columns() {
  return "i, CAST(i % 100 AS TINYINT) AS i8, CAST(i % 30000 AS SMALLINT) AS i16, CAST(i AS INTEGER) % 7 AS i32, "
         "CAST(i % 200 AS UTINYINT) AS u8, CAST(i % 60000 AS USMALLINT) AS u16, CAST(i AS UINTEGER) AS u32, "
         "CAST(i AS UBIGINT) * 1000003 AS u64, CAST(i AS HUGEINT) * 1000000000000 - 5 AS huge, "
         "CAST(i AS UHUGEINT) * 1000000000000 AS uhuge, "
         "CAST((i % 2000 - 1000) / 10 AS DECIMAL(4,1)) AS dec4, CAST((i - 50000) / 3 AS DECIMAL(9,3)) AS dec9, "
         "CAST((i - 50000) / 3 AS DECIMAL(18,4)) AS dec18, "
         "CAST(CAST(i - 50000 AS HUGEINT) * 100000000000000000000 + i AS DECIMAL(38,10)) AS dec38, "
         "CASE i % 5 WHEN 0 THEN CAST('nan' AS FLOAT) WHEN 1 THEN CAST('inf' AS FLOAT) WHEN 2 THEN NULL "
         "ELSE CAST(i AS FLOAT) / 3 END AS f32, "
         "CASE i % 6 WHEN 0 THEN CAST('nan' AS DOUBLE) WHEN 1 THEN CAST('-inf' AS DOUBLE) WHEN 2 THEN NULL "
         "ELSE i / 3.0 END AS dbl, "
         "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'short' WHEN 3 THEN 'ünïcødé ☃ ' || CAST(i AS VARCHAR) "
         "ELSE repeat('t', CAST(i % 40 AS INTEGER)) || CAST(i AS VARCHAR) END AS txt, "
         "CASE WHEN i % 4 = 0 THEN NULL ELSE CAST(CAST(i AS VARCHAR) AS BLOB) END AS bin, "
         "DATE '2001-01-01' + CAST(i % 9000 AS INTEGER) AS d, "
         "CASE WHEN i % 3 = 0 THEN NULL ELSE TIME '00:00:00' + to_microseconds(i * 997) END AS t, "
         "CAST(TIMESTAMP '2001-01-01' + to_seconds(i) AS TIMESTAMP_S) AS ts_s, "
         "CAST(TIMESTAMP '2001-01-01' + to_milliseconds(i) AS TIMESTAMP_MS) AS ts_ms, "
         "TIMESTAMP '2001-01-01' + to_microseconds(i * 1000) AS ts, "
         "CAST(TIMESTAMP '2001-01-01' + to_microseconds(i) AS TIMESTAMP_NS) AS ts_ns, "
         "CASE WHEN i % 7 = 0 THEN NULL ELSE TIMESTAMPTZ '2001-01-01 00:00:00+00' + to_microseconds(i) END AS tstz, "
         "CAST(lpad(to_hex(i), 32, '0') AS UUID) AS id, "
         "CASE WHEN i % 3 = 0 THEN NULL ELSE i % 2 = 0 END AS flag, "
         "42 AS lit, 'constant text' AS lit_text, CAST(NULL AS INTEGER) AS null_lit, "
         "to_days(CAST(i % 400 AS INTEGER)) AS span, [i, i + 1] AS pair, {'k': i, 'v': CAST(i AS VARCHAR)} AS rec";
}

std::string typed_rows(std::int64_t rows, const std::string& tail) {
  return "SELECT " + typed_columns() + " FROM range(" + std::to_string(rows) + ") t(i)" + tail;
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

// Ours against DuckDB's for one query: every batch valid, at most batch_size rows, the same rows; in
// the same batches when the query is ordered. `pooled_bytes`: what our batches hold in the data pool.
void expect_same_results(duckdb::Connection& connection, const std::string& sql, std::uint64_t batch_size,
                         std::int64_t rows, bool ordered, std::int64_t* pooled_bytes = nullptr) {
  auto* pool = quorvel::support::data_memory_pool();
  const auto pooled_before = pool->bytes_allocated();
  auto ours = fetch_all<q::PooledArrowFormat>(connection, sql, batch_size);
  if (pooled_bytes) *pooled_bytes = pool->bytes_allocated() - pooled_before;
  auto theirs = fetch_all<duckdb::ArrowFormat>(connection, sql, batch_size);
  EXPECT_FALSE(ours.empty());
  EXPECT_FALSE(theirs.empty());
  if (ours.empty() || theirs.empty()) return;

  std::int64_t counted = 0;
  std::vector<std::int64_t> our_sizes, their_sizes;
  for (const auto& batch : ours) {
    EXPECT_GT(batch->num_rows(), 0);
    EXPECT_LE(batch->num_rows(), static_cast<std::int64_t>(batch_size));
    const auto valid = batch->ValidateFull();
    EXPECT_TRUE(valid.ok()) << valid.ToString();
    counted += batch->num_rows();
    our_sizes.push_back(batch->num_rows());
  }
  EXPECT_EQ(counted, rows);
  for (const auto& batch : theirs) their_sizes.push_back(batch->num_rows());
  // Unordered, threads take the ranges in any order, so where a batch ends early varies.
  if (ordered) {
    EXPECT_EQ(our_sizes, their_sizes);
  }
  auto our_table = arrow::Table::FromRecordBatches(ours).ValueOrDie()->CombineChunks().ValueOrDie();
  auto their_table = arrow::Table::FromRecordBatches(theirs).ValueOrDie()->CombineChunks().ValueOrDie();
  EXPECT_TRUE(our_table->schema()->Equals(*their_table->schema(), /*check_metadata=*/true));
  ASSERT_EQ(our_table->num_columns(), their_table->num_columns());
  const auto same = arrow::EqualOptions::Defaults().nans_equal(true);
  for (int c = 0; c < our_table->num_columns(); ++c) {
    EXPECT_TRUE(our_table->column(c)->Equals(*their_table->column(c), same)) << our_table->field(c)->ToString();
  }
}

struct Case {
  std::uint64_t batch_size;
  std::int64_t rows;
  const char* tail;  // unsorted, range keeps its order across threads, but a thread's run ends a batch early
};

class PooledArrowResults : public ::testing::TestWithParam<Case> {};

TEST_P(PooledArrowResults, HoldWhatDuckDbsArrowFormatGivesInTheSameBatches) {
  const auto& c = GetParam();
  auto made = q::EngineContext::create({4, std::nullopt, std::nullopt});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto connection = (*made)->connect();
  std::int64_t pooled = 0;
  expect_same_results(*connection, typed_rows(c.rows, c.tail), c.batch_size, c.rows, std::string(c.tail).contains("ORDER BY"),
                      &pooled);
  // The arrays themselves live in the pool while they are held.
  EXPECT_GT(pooled, c.rows * 8);
}

INSTANTIATE_TEST_SUITE_P(BatchSizes, PooledArrowResults,
                         ::testing::Values(Case{1, 3000, " ORDER BY i"}, Case{1000, 70001, " ORDER BY i"},
                                           Case{2048, 70001, " ORDER BY i"}, Case{2049, 70001, " ORDER BY i"},
                                           Case{65536, 200001, " ORDER BY i"}, Case{65536, 300000, ""},
                                           Case{3000, 100000, ""}, Case{262149, 300000, " ORDER BY i"}));

// A filter hands on its chunks as dictionary vectors (a selection over the scanned ones), literals
// are constant vectors, and a join's output gathers the build side's values.
TEST(PooledArrowResults, DictionaryConstantAndJoinedVectorsHoldTheirValues) {
  auto made = q::EngineContext::create({4, std::nullopt, std::nullopt});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto connection = (*made)->connect();
  const std::int64_t kept = 100000 - (100000 + 3) / 7;  // i % 7 = 3 dropped
  expect_same_results(*connection, typed_rows(100000, " WHERE i % 7 <> 3 ORDER BY i DESC"), 65536, kept, true);
  expect_same_results(*connection, typed_rows(100000, " WHERE i % 7 <> 3"), 5000, kept, false);
  const auto joined = "SELECT t.*, v.name, v.code FROM (" + typed_rows(50000, "") +
                      ") t JOIN (VALUES (0, 'zero', NULL), (1, 'one', 1.5), (2, NULL, 2.5)) v(k, name, code) "
                      "ON t.i % 3 = v.k ORDER BY t.i";
  expect_same_results(*connection, joined, 4096, 50000, true);
}

// The settings that change the Arrow types DuckDB gives, each with a column whose type shows it took
// effect: none (decimals all 128-bit), 64-bit offsets, lossless conversion (128-bit integers and UUIDs as extension types), the
// format version (decimals by storage width, binary views), string views, list views.
TEST(PooledArrowResults, EverySettingOfDuckDbsArrowTypesGivesTheSameArrays) {
  struct Setting {
    std::vector<const char*> statements;
    const char* column;
    const char* type;
  };
  const std::vector<Setting> settings = {
      {{}, "dec9", "decimal128(9, 3)"},
      {{"SET arrow_large_buffer_size = true"}, "txt", "large_string"},
      {{"SET arrow_lossless_conversion = true"}, "id", "extension<arrow.uuid>"},
      {{"SET arrow_output_version = '1.5'"}, "dec9", "decimal32(9, 3)"},
      {{"SET arrow_output_version = '1.5'", "SET produce_arrow_string_view = true"}, "txt", "string_view"},
      {{"SET arrow_output_version = '1.5'", "SET arrow_output_list_view = true"}, "pair", "list_view<l: int64>"},
  };
  for (const auto& setting : settings) {
    duckdb::DuckDB database(nullptr);
    duckdb::Connection connection(database);
    std::string trace;
    for (const auto* statement : setting.statements) {
      auto set = connection.Query(statement);
      ASSERT_FALSE(set->HasError()) << set->GetError();
      trace += std::string(statement) + "; ";
    }
    SCOPED_TRACE(trace);
    const auto sql = typed_rows(20000, " ORDER BY i");
    expect_same_results(connection, sql, 8192, 20000, true);
    auto batches = fetch_all<q::PooledArrowFormat>(connection, sql + " LIMIT 1", 8192);
    ASSERT_EQ(batches.size(), 1u);
    const auto field = batches[0]->schema()->GetFieldByName(setting.column);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->type()->ToString(), setting.type);
  }
}

}  // namespace
