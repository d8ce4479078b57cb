#include "query_engine/catalog/scan_function.hpp"

#include "query_engine/catalog/table_function.hpp"

namespace quorvel::query_engine::delta_scan {
namespace {

struct RefusingGlobalState final : duckdb::GlobalTableFunctionState {};

}  // namespace

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> init_global(duckdb::ClientContext&,
                                                                 duckdb::TableFunctionInitInput&) {
  return duckdb::make_uniq<RefusingGlobalState>();
}

duckdb::unique_ptr<duckdb::LocalTableFunctionState> init_local(duckdb::ExecutionContext&,
                                                               duckdb::TableFunctionInitInput&,
                                                               duckdb::GlobalTableFunctionState*) {
  return nullptr;
}

void scan(duckdb::ClientContext&, duckdb::TableFunctionInput& input, duckdb::DataChunk&) {
  const auto& bind = input.bind_data->Cast<DeltaScanBindData>();
  throw duckdb::NotImplementedException("reading rows of Delta source `%s` is not supported yet",
                                        bind.provider->source_name());
}

}  // namespace quorvel::query_engine::delta_scan
