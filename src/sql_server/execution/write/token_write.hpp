#pragma once
// The token-row backend's batch write: every value converted before any row of the batch is sent.
#include <expected>

#include <arrow/record_batch.h>
#include <asio/awaitable.hpp>

#include "sql_server/execution/write/bulk_writer.hpp"

namespace quorvel::sql_server {

asio::awaitable<std::expected<void, arrow_mssql::MssqlWriteError>> write_token_batch(BulkWriter& writer,
                                                                                   const arrow::RecordBatch& batch);

}  // namespace quorvel::sql_server
