/*
 * Holds the callbacks DuckDB runs to scan a Delta source. Each casts DuckDB's generic state back
 * to this scan's own types and passes the work on. Global init creates one planning node per scan,
 * local init gives each thread its state on top of that node, and scan fills chunks through both.
 */
#include "query_engine/catalog/scan_function.hpp"

#include "query_engine/catalog/table_function.hpp"
#include "query_engine/execution/planning_exec.hpp"

namespace quorvel::query_engine::delta_scan {

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> init_global(duckdb::ClientContext& context,
                                                                 duckdb::TableFunctionInitInput& input) {
  const auto& bind = input.bind_data->Cast<DeltaScanBindData>();
  auto runtime = scan_runtime_for(context);
  if (!runtime) {
    // The code below dereferences the runtime, so raise_scan_error must not return; the same holds
    // for the node check further down.
    raise_scan_error(context, report::CoreError(report::CoreError::DeltaScanConstruction{
                                  bind.provider->source_name(), bind.provider->table_uri(),
                                  report::ErrorSource("the scan's threads could not be started: " + runtime.error())}));
  }
  // These are the types of the full schema; the columns and filters DuckDB selected for this scan
  // arrive in the init input.
  auto node = DeltaScanPlanningExec::create(context, *bind.provider, bind.arrow_table->GetTypes(), input,
                                            std::move(*runtime));
  if (!node) raise_scan_error(context, node.error());
  return std::move(*node);
}

duckdb::unique_ptr<duckdb::LocalTableFunctionState> init_local(duckdb::ExecutionContext& context,
                                                               duckdb::TableFunctionInitInput& input,
                                                               duckdb::GlobalTableFunctionState* global_state) {
  return duckdb::make_uniq<DeltaScanLocalState>(context.client, global_state->Cast<DeltaScanPlanningExec>(),
                                                input.bind_data->Cast<DeltaScanBindData>().batch_size);
}

void scan(duckdb::ClientContext& context, duckdb::TableFunctionInput& input, duckdb::DataChunk& output) {
  const auto& bind = input.bind_data->Cast<DeltaScanBindData>();
  auto& node = input.global_state->Cast<DeltaScanPlanningExec>();
  // Any number of threads may be here with the same node, each with its own local state. A chunk
  // left empty tells DuckDB that this thread has no more rows.
  input.local_state->Cast<DeltaScanLocalState>().next(context, node, bind.arrow_table->GetColumns(), output);
}

duckdb::OperatorPartitionData partition_data(duckdb::ClientContext&, duckdb::TableFunctionGetPartitionInput& input) {
  // The scan can report a batch index but no partition values, so a plan that asks for them is
  // stopped here.
  if (input.partition_info.RequiresPartitionColumns()) {
    throw duckdb::InternalException("Delta scan: partition columns are not provided");
  }
  return duckdb::OperatorPartitionData(input.local_state->Cast<DeltaScanLocalState>().batch_index());
}

}  // namespace quorvel::query_engine::delta_scan
