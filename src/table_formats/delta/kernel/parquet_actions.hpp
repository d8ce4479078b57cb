#pragma once
// Actions stored in Parquet: classic, multi-part and v2 checkpoints, and sidecar files.
#include <string_view>

#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/object_store.hpp"

namespace quorvel::delta::kernel {

// Reads the action columns of one Parquet log file. When an add has no "stats" text but the file
// has "stats_parsed", the parsed statistics are turned back into their JSON text.
Result<ActionBatch> read_parquet_actions(const ObjectStore& store, std::string_view key, ParseOptions options = {});
// The same actions in consecutive row slices (converted concurrently), for callers that can take
// them without joining them first.
Result<std::vector<ActionBatch>> read_parquet_action_slices(const ObjectStore& store, std::string_view key,
                                                            ParseOptions options = {});

}  // namespace quorvel::delta::kernel
