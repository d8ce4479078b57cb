#pragma once
// Bulk cells follow the write target's own columns, which planning from the source alone cannot know:
// its nullability, the bounded or (max) length of nvarchar and varbinary, the scale of time, datetime2
// and datetimeoffset, and the fixed or n-type form of bit, int and float. Applied to the writer plan
// once the target's column metadata has arrived, on every backend.
#include <expected>
#include <span>
#include <vector>

#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"

namespace quorvel::arrow_mssql {

// The mappings with the nullability of the target column at the same position and, for nvarchar
// and varbinary columns, its length. A binary(n) target of another n than planned, and a time,
// datetime2 or datetimeoffset target of a scale above 7, are refused (one SchemaMismatch per column).
std::expected<std::vector<ColumnMapping>, MssqlWriteError> mappings_following_target(
    std::span<const ColumnMapping> mappings, std::span<const tds::MetaDataColumn> target);

// The writer plan's mappings as above and, on a direct backend, its encoder rebuilt for the target
// (build_direct_encoder_for_target). On failure the plan is unchanged.
std::expected<void, MssqlWriteError> follow_bulk_target(WriterPlan& plan, std::span<const tds::MetaDataColumn> target);

}  // namespace quorvel::arrow_mssql
