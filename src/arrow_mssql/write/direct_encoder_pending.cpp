// Stand-in until the direct row encoder is linked in: a direct plan cannot be built, so a writer
// asking for one fails at initialization instead of writing nothing silently.
#include "arrow_mssql/write/direct_encoder.hpp"

namespace quorvel::arrow_mssql {

std::expected<std::shared_ptr<DirectEncoder>, MssqlWriteError> build_direct_encoder(std::vector<ColumnMapping>,
                                                                                    const SchemaPolicyOptions&) {
  return std::unexpected(MssqlWriteError::BackendUnavailable{
      WriteBackend::DirectRawBulk, "direct bulk encoder is not available for this writer"});
}

}  // namespace quorvel::arrow_mssql
