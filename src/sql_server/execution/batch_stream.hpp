#pragma once
// An asynchronous source of Arrow record batches: what the writer pulls one batch at a time. The
// output workflows implement it over the query engine and the Delta scan; tests over memory.
#include <expected>
#include <memory>

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <asio/awaitable.hpp>

#include "report/core_error.hpp"

namespace quorvel::sql_server {

class RecordBatchStream {
 public:
  virtual ~RecordBatchStream() = default;
  // The next batch, nullptr at the end of the stream, or the engine's error.
  virtual asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError>> next() = 0;
  // Stops the producer and releases whatever it holds; a pending or later next() ends with an error.
  // Callable from any thread, more than once.
  virtual void cancel() {}
};

using RecordBatchStreamPtr = std::unique_ptr<RecordBatchStream>;

}  // namespace quorvel::sql_server
