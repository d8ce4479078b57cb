#pragma once
// Which row groups of a Parquet file may hold rows satisfying the scan's physical predicate,
// judged from the footer's statistics with the Delta log layer's data-skipping rules. A row group
// is skipped only when its statistics prove no row can match.
#include <optional>
#include <vector>

#include "table_formats/delta/kernel/expression.hpp"

namespace parquet {
class FileMetaData;
}

namespace quorvel::query_engine {

// None without a predicate (read everything); otherwise the kept row groups, ascending (maybe none).
std::optional<std::vector<int>> select_row_groups(const parquet::FileMetaData& metadata,
                                                  const delta::kernel::ExprPtr& predicate);

}  // namespace quorvel::query_engine
