#pragma once
// The seam between the writer plan and the direct row encoder: the plan holds the encoder built for
// its mappings; the encoder itself lives under write/direct/.
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"

namespace quorvel::arrow_mssql {

class DirectEncoder;

// Fails with a DirectEncoding error naming each mapping that has no direct family.
std::expected<std::shared_ptr<DirectEncoder>, MssqlWriteError> build_direct_encoder(std::vector<ColumnMapping> mappings,
                                                                                    const SchemaPolicyOptions& policies);

// The encoder for a write target whose column metadata is known: built from the mappings (which
// already follow the target's nullability and lengths, target_columns.hpp), with the scale of each
// time, datetime2 and datetimeoffset column and the fixed or n-type form of each bit, int and float
// column taken from the target column at the same position.
std::expected<std::shared_ptr<DirectEncoder>, MssqlWriteError> build_direct_encoder_for_target(
    std::vector<ColumnMapping> mappings, const SchemaPolicyOptions& policies, std::span<const tds::MetaDataColumn> target);

}  // namespace quorvel::arrow_mssql
