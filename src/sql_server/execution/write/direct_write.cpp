#include "sql_server/execution/write/direct_write.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;

asio::awaitable<std::expected<void, MssqlWriteError>> write_direct_batch(BulkWriter& writer, const arrow::RecordBatch&) {
  co_return std::unexpected(MssqlWriteError(MssqlWriteError::BackendUnavailable{
                                                writer.plan.backend, "direct bulk encoder is not available for this writer"})
                                .with_write_phase(arrow_mssql::WritePhase::DirectEncoding));
}

std::expected<void, MssqlWriteError> validate_bulk_target_direct_plan(std::span<const tds::MetaDataColumn>,
                                                                      const arrow_mssql::DirectEncoder&) {
  return {};
}

}  // namespace quorvel::sql_server
