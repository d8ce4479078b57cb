#pragma once
// The direct backends' batch write: measure, cut into ranges, encode ROW tokens into the request.
#include <expected>

#include <arrow/record_batch.h>
#include <asio/awaitable.hpp>

#include "sql_server/execution/write/bulk_writer.hpp"

namespace quorvel::sql_server {

asio::awaitable<std::expected<void, arrow_mssql::MssqlWriteError>> write_direct_batch(BulkWriter& writer,
                                                                                    const arrow::RecordBatch& batch);

}  // namespace quorvel::sql_server
