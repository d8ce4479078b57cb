#pragma once
// The seam between the writer plan and the direct row encoder: the plan holds the encoder built for
// its mappings; the encoder itself lives under write/direct/.
#include <expected>
#include <memory>
#include <vector>

#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"

namespace quorvel::arrow_mssql {

class DirectEncoder;

// Fails with a DirectEncoding error naming each mapping that has no direct family.
std::expected<std::shared_ptr<DirectEncoder>, MssqlWriteError> build_direct_encoder(std::vector<ColumnMapping> mappings,
                                                                                    const SchemaPolicyOptions& policies);

}  // namespace quorvel::arrow_mssql
