#pragma once
// Record-batch streams for the writer's tests: generated rows, optionally failing after some
// batches or yielding one batch of another schema.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <arrow/api.h>

#include "sql_server/execution/batch_stream.hpp"
#include "support/cancellation.hpp"

namespace quorvel::sql_server::testing {

// id int64 not null, name utf8, score float64, flag bool.
std::shared_ptr<arrow::Schema> generated_schema();

// Row i (counted from id_offset) holds id = i, name = "n{i}" (null when i % 7 == 3), score = i / 4
// (null when i % 11 == 5), flag = i % 2 == 0.
std::shared_ptr<arrow::RecordBatch> generated_batch(std::int64_t first_id, std::int64_t rows);

struct GeneratedStreamOptions {
  std::int64_t batches = 1;
  std::int64_t rows_per_batch = 10;
  std::int64_t id_offset = 0;
  std::optional<std::int64_t> fail_after;       // an error instead of batch number n (0-based)
  std::optional<std::int64_t> wrong_schema_at;  // batch number n has score as int32
  bool decimal = false;                         // id int64 not null, amount decimal128(18,2) instead
  // Before yielding batch number n (0-based; n = batches: before the end), cancels this token (a
  // caller's Ctrl-C in the middle of a write).
  std::optional<std::int64_t> cancel_at;
  std::optional<support::CancellationToken> cancel_token;
  // Set when the writer cancels the stream (RecordBatchStream::cancel).
  std::shared_ptr<std::atomic<bool>> stream_cancelled;
};

// id int64 not null, amount decimal128(18,2): row i holds amount i * 1.25 (null when i % 5 == 4).
std::shared_ptr<arrow::Schema> decimal_schema();
std::shared_ptr<arrow::RecordBatch> decimal_batch(std::int64_t first_id, std::int64_t rows);

RecordBatchStreamPtr generated_stream(GeneratedStreamOptions options);

// Yields the given batches, then the end.
RecordBatchStreamPtr memory_stream(std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace quorvel::sql_server::testing
