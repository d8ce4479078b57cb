#pragma once
// Provider-to-Parquet field matching and reshape. It lives with the Delta log layer because the
// library reader matches nested fields the same way; the native reader uses it under these names.
#include "table_formats/delta/kernel/field_matching.hpp"

namespace quorvel::query_engine {

using delta::kernel::FieldMatch;
using delta::kernel::FieldReshapePlan;
using delta::kernel::match_parquet_field_by_id;
using delta::kernel::MatchResult;
using delta::kernel::parse_field_id_metadata;
using delta::kernel::plan_field_reshape;
using delta::kernel::reshape_array;
using delta::kernel::reshape_columns;

}  // namespace quorvel::query_engine
