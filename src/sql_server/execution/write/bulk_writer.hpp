#pragma once
// Opening the bulk writer on the prepared write target: writer plan, the SELECT TOP 0 probe, the
// checks of the target's columns against the mappings (and the direct plan), then INSERT BULK.
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <arrow/record_batch.h>
#include <asio/awaitable.hpp>

#include "arrow_mssql/write/writer.hpp"
#include "sql_server/execution/lifecycle/prepare.hpp"
#include "sql_server/execution/write/writer_settings.hpp"
#include "tds_client/client/bulk.hpp"

namespace quorvel::sql_server {

struct BulkWriter {
  arrow_mssql::WriterPlan plan;
  tds_client::client::TdsClient* client = nullptr;
  std::optional<tds_client::client::BulkLoadRequest> request;
};

asio::awaitable<std::expected<BulkWriter, CoreError>> open_bulk_writer(const SqlTargetPlan& plan,
                                                                      const PreparedTarget& prepared,
                                                                      tds_client::client::TdsClient& client,
                                                                      const MssqlWriterSettings& settings);

asio::awaitable<std::expected<BulkWriter, arrow_mssql::MssqlWriteError>> init_bulk_writer(
    tds_client::client::TdsClient& client, const BulkWriteTarget& target, const MssqlWriterSettings& settings,
    const arrow_mssql::SchemaPolicyOptions& policies);

std::vector<tds::MetaDataColumn> filter_updateable_columns(std::vector<tds::MetaDataColumn> columns);
// Count, order and names. Nullability is not compared: a nullable source loads into a NOT NULL
// column until a NULL arrives, which the cells refuse naming its row.
std::expected<void, arrow_mssql::MssqlWriteError> validate_bulk_target_mappings(
    std::span<const tds::MetaDataColumn> columns, std::span<const arrow_mssql::ColumnMapping> mappings);
// Compares the target's column types with the types the direct encoder writes; numeric(p,s) and
// decimal(p,s) are one type.
std::expected<void, arrow_mssql::MssqlWriteError> validate_bulk_target_direct_plan(
    std::span<const tds::MetaDataColumn> columns, const arrow_mssql::DirectEncoder& encoder);

// One batch into the open bulk load, by the writer's backend; errors wrapped with their phase.
asio::awaitable<std::expected<void, arrow_mssql::MssqlWriteError>> bulk_write_batch(BulkWriter& writer,
                                                                                  const arrow::RecordBatch& batch);
// DONE, last packet, the server's reply.
asio::awaitable<std::expected<std::vector<std::uint64_t>, arrow_mssql::MssqlWriteError>> finish_bulk_write(
    BulkWriter& writer);

}  // namespace quorvel::sql_server
