/*
 * Writes a batch as single token rows into the open bulk load, after binding it to the mappings
 * and checking its values in a first pass. The phase attached to an error tells which step refused
 * it.
 */
#include "sql_server/execution/write/token_write.hpp"

#include "arrow_mssql/write/record_batch.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;
using arrow_mssql::WritePhase;

asio::awaitable<std::expected<void, MssqlWriteError>> write_token_batch(BulkWriter& writer, const arrow::RecordBatch& batch) {
  auto bound = arrow_mssql::validate_runtime_batch(batch, writer.plan.mappings, writer.plan);
  if (!bound) co_return std::unexpected(std::move(bound.error()).with_write_phase(WritePhase::BatchSchemaValidation));
  if (auto ok = arrow_mssql::validate_batch_values(*bound); !ok) {
    co_return std::unexpected(std::move(ok.error()).with_write_phase(WritePhase::ValueConversion));
  }
  const auto rows = static_cast<std::size_t>(batch.num_rows());
  for (std::size_t row = 0; row < rows; ++row) {
    // A failure at row 3 leaves rows 0 to 2 already sent, so the load cannot be taken as untouched
    // after an error from this loop.
    auto token_row = arrow_mssql::build_token_row(*bound, row);
    if (!token_row) co_return std::unexpected(std::move(token_row.error()).with_write_phase(WritePhase::ValueConversion));
    if (auto sent = co_await writer.request->send_row(std::move(*token_row)); !sent) {
      co_return std::unexpected(
          MssqlWriteError(MssqlWriteError::Varnix{std::move(sent.error())}).with_write_phase(WritePhase::PacketWrite));
    }
  }
  co_return std::expected<void, MssqlWriteError>{};
}

}  // namespace quorvel::sql_server
