/*
 * Supplies in-memory record-batch streams and builds the Arrow batches they yield. One stream
 * computes each batch from its row numbers when next() is called, and can cancel a token, fail or
 * swap a column type at a chosen batch; the other replays batches it was given. Both keep a
 * position that moves forward with each batch, and report the end as a null batch rather than an
 * error.
 */
#include "test_streams.hpp"

#include <format>

namespace quorvel::sql_server::testing {

namespace {

class GeneratedStream final : public RecordBatchStream {
 public:
  explicit GeneratedStream(GeneratedStreamOptions o) : o_(o) {}
  asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError>> next() override {
    // Stands before the end check so that cancel_at = batches still fires: with batches = 2 and
    // cancel_at = 2, the third call cancels the token and then returns the end.
    if (o_.cancel_at && o_.cancel_token && next_ == *o_.cancel_at) o_.cancel_token->cancel();
    if (next_ >= o_.batches) co_return nullptr;
    const std::int64_t n = next_++;
    // The position has already moved past n, so a call after the error goes on with batch n + 1. A
    // fail_after of batches or more is never reached, because the end check comes first.
    if (o_.fail_after && n == *o_.fail_after) {
      co_return std::unexpected(report::CoreError(report::CoreError::Config{std::format("stream failed after {} batches", n)}));
    }
    // Ids run on across batches: with id_offset 100 and 10 rows per batch, batch 2 starts at id
    // 120.
    const std::int64_t first = o_.id_offset + n * o_.rows_per_batch;
    auto batch = o_.decimal ? decimal_batch(first, o_.rows_per_batch) : generated_batch(first, o_.rows_per_batch);
    if (o_.wrong_schema_at && n == *o_.wrong_schema_at) {
      arrow::Int32Builder b;
      for (std::int64_t i = 0; i < o_.rows_per_batch; ++i) (void)b.Append(static_cast<std::int32_t>(i));
      auto column = b.Finish().ValueOrDie();
      // Index 2 is score in generated_schema(). Decimal batches have only two columns, so
      // wrong_schema_at needs decimal to be false.
      batch = batch->SetColumn(2, arrow::field("score", arrow::int32()), column).ValueOrDie();
    }
    co_return batch;
  }
  void cancel() override {
    // Only records the call; next() does not look at this flag.
    if (o_.stream_cancelled) o_.stream_cancelled->store(true);
  }

 private:
  GeneratedStreamOptions o_;
  std::int64_t next_ = 0;
};

class MemoryStream final : public RecordBatchStream {
 public:
  explicit MemoryStream(std::vector<std::shared_ptr<arrow::RecordBatch>> b) : batches_(std::move(b)) {}
  asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError>> next() override {
    if (next_ >= batches_.size()) co_return nullptr;
    co_return batches_[next_++];
  }

 private:
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::size_t next_ = 0;
};

}  // namespace

std::shared_ptr<arrow::Schema> generated_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8()),
                        arrow::field("score", arrow::float64()), arrow::field("flag", arrow::boolean())});
}

std::shared_ptr<arrow::RecordBatch> generated_batch(std::int64_t first_id, std::int64_t rows) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::DoubleBuilder scores;
  arrow::BooleanBuilder flags;
  for (std::int64_t k = 0; k < rows; ++k) {
    // Values and nulls depend on the absolute id, not the place in the batch, so the same ids give
    // the same rows however they are split. Ids 3 and 10 have a null name, id 5 a null score.
    const std::int64_t i = first_id + k;
    (void)ids.Append(i);
    (void)(i % 7 == 3 ? names.AppendNull() : names.Append(std::format("n{}", i)));
    (void)(i % 11 == 5 ? scores.AppendNull() : scores.Append(static_cast<double>(i) / 4.0));
    (void)flags.Append(i % 2 == 0);
  }
  return arrow::RecordBatch::Make(generated_schema(), rows,
                                  {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(),
                                   scores.Finish().ValueOrDie(), flags.Finish().ValueOrDie()});
}

std::shared_ptr<arrow::Schema> decimal_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("amount", arrow::decimal128(18, 2))});
}

std::shared_ptr<arrow::RecordBatch> decimal_batch(std::int64_t first_id, std::int64_t rows) {
  arrow::Int64Builder ids;
  arrow::Decimal128Builder amounts(arrow::decimal128(18, 2));
  // The decimal is built from its unscaled value, i * 125 at scale 2: row 3 stores 375, which
  // reads as 3.75, and row 4 is null.
  for (std::int64_t i = first_id; i < first_id + rows; ++i) {
    (void)ids.Append(i);
    (void)(i % 5 == 4 ? amounts.AppendNull() : amounts.Append(arrow::Decimal128(i * 125)));
  }
  return arrow::RecordBatch::Make(decimal_schema(), rows, {ids.Finish().ValueOrDie(), amounts.Finish().ValueOrDie()});
}

RecordBatchStreamPtr generated_stream(GeneratedStreamOptions options) {
  return std::make_unique<GeneratedStream>(options);
}

RecordBatchStreamPtr memory_stream(std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  return std::make_unique<MemoryStream>(std::move(batches));
}

}  // namespace quorvel::sql_server::testing
