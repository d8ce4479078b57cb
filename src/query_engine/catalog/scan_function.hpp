#pragma once
// The scan side of the Delta scan table function: global and local init, the scan callback and
// complex-filter pushdown. The table function (table_function.cpp) wires these in; scan planning
// and execution replace their bodies.
#include <duckdb.hpp>
#include <duckdb/execution/partition_info.hpp>
#include <duckdb/function/table_function.hpp>

namespace quorvel::query_engine::delta_scan {

// Pushdown flags the table function announces.
inline constexpr bool kProjectionPushdown = true;
inline constexpr bool kFilterPushdown = true;

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> init_global(duckdb::ClientContext& context,
                                                                 duckdb::TableFunctionInitInput& input);
duckdb::unique_ptr<duckdb::LocalTableFunctionState> init_local(duckdb::ExecutionContext& context,
                                                               duckdb::TableFunctionInitInput& input,
                                                               duckdb::GlobalTableFunctionState* global_state);
void scan(duckdb::ClientContext& context, duckdb::TableFunctionInput& input, duckdb::DataChunk& output);
// The batch index of the thread's current chunk: without one, DuckDB keeps the insertion order of
// a streamed or collected result by running the whole query on one thread.
duckdb::OperatorPartitionData partition_data(duckdb::ClientContext& context, duckdb::TableFunctionGetPartitionInput& input);

// Null: no complex-filter pushdown yet.
inline constexpr duckdb::table_function_pushdown_complex_filter_t pushdown_complex_filter = nullptr;

}  // namespace quorvel::query_engine::delta_scan
