#pragma once
// One batch through both write paths: the direct encoder (measure, ranges, whole-range payloads and
// in-place appends) and token rows encoded by the client against metadata of the planned columns.
#include <arrow/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow_mssql/write/direct/plan.hpp"
#include "arrow_mssql/write/writer.hpp"

namespace quorvel::arrow_mssql::testing {

struct PathResult {
    std::optional<std::vector<std::uint8_t>> bytes;  // all ROW tokens of the batch
    std::string error;                               // when refused
    std::string codes;                               // the refusal's diagnostic codes
    std::optional<std::uint64_t> row;                // the first finding's row and column
    std::optional<std::string> column;
};

tds::MetaDataColumn planned_metadata(const ColumnMapping& mapping);
// Token rows encoded by the client against the given target metadata (the planned columns' own when
// empty).
PathResult token_path(const WriterPlan& plan, const arrow::RecordBatch& batch, std::span<const tds::MetaDataColumn> target = {});
// `limit`: the range byte limit. The whole-range and in-place encodings must agree; a disagreement
// is reported as an error naming it.
PathResult direct_path(const DirectEncoder& encoder, const arrow::RecordBatch& batch, std::size_t limit);

}  // namespace quorvel::arrow_mssql::testing
