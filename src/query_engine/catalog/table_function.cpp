/*
 * Connects SQL to the providers through a numeric id. The registry hands out the id, a view
 * carries it as the function's argument, and bind looks it up and stores the provider with its
 * converted schema in the bind data. The cardinality, plan text and scan callbacks then read that
 * bind data and do not return to the registry. The registry's mutex covers its map and id counter,
 * as sessions may bind and register at the same time.
 */
#include "query_engine/catalog/table_function.hpp"

#include <arrow/c/bridge.h>
#include <arrow/type.h>
#include <duckdb/function/table/arrow.hpp>
#include <duckdb/storage/statistics/node_statistics.hpp>

#include "query_engine/catalog/scan_function.hpp"
#include "report/source_names.hpp"

namespace quorvel::query_engine {

std::uint64_t ProviderRegistry::add(const std::string& name, std::shared_ptr<const DeltaTableProvider> provider) {
  std::lock_guard lock(mutex_);
  // Ids count up and are not reused after a removal, so a stale id finds nothing instead of
  // another source's provider.
  const auto id = next_id_++;
  by_id_.emplace(id, std::make_pair(name, std::move(provider)));
  return id;
}

void ProviderRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  by_id_.erase(id);
}

std::shared_ptr<const DeltaTableProvider> ProviderRegistry::find(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = by_id_.find(id);
  // The shared pointer is copied under the lock, so a query that has bound the provider keeps it
  // alive even if it is removed right afterwards.
  return it == by_id_.end() ? nullptr : it->second.second;
}

std::optional<std::uint64_t> ProviderRegistry::id_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // The map is keyed by id, so a name lookup walks the entries. If a name were present twice, the
  // lowest id would win.
  for (const auto& [id, entry] : by_id_) {
    if (report::names_equal(entry.first, name)) return id;
  }
  return std::nullopt;
}

std::size_t ProviderRegistry::size() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

duckdb::unique_ptr<duckdb::FunctionData> DeltaScanBindData::Copy() const {
  auto copy = duckdb::make_uniq<DeltaScanBindData>();
  copy->column_ids = column_ids;
  // The provider and both schema objects are shared with the original, not cloned. A field added
  // to the bind data must be copied here as well.
  copy->provider = provider;
  copy->arrow_schema = arrow_schema;
  copy->arrow_table = arrow_table;
  copy->batch_size = batch_size;
  return copy;
}

bool DeltaScanBindData::Equals(const duckdb::FunctionData& other) const {
  const auto& o = other.Cast<DeltaScanBindData>();
  // Providers are compared by pointer, so two providers built for the same table count as
  // different. The schema fields are derived from the provider and need no comparison.
  return provider == o.provider && batch_size == o.batch_size;
}

namespace {

duckdb::unique_ptr<duckdb::FunctionData> bind(duckdb::ClientContext& context, duckdb::TableFunctionBindInput& input,
                                              duckdb::vector<duckdb::LogicalType>& return_types,
                                              duckdb::vector<duckdb::Identifier>& names) {
  const auto& registry = input.info->Cast<ProviderRegistry>();
  const auto id = input.inputs.at(0).GetValue<std::int64_t>();
  // SQL passes a signed BIGINT. Without the sign check, -1 would be cast to the largest unsigned
  // id.
  auto provider = id < 0 ? nullptr : registry.find(static_cast<std::uint64_t>(id));
  if (provider == nullptr) throw duckdb::BinderException("Delta source provider %lld is not registered", id);

  auto data = duckdb::make_uniq<DeltaScanBindData>();
  data->provider = provider;
  data->batch_size = registry.batch_size();
  // The wrapper owns the exported C schema and releases it when the last copy of the bind data
  // goes.
  data->arrow_schema = std::make_shared<duckdb::ArrowSchemaWrapper>();
  const auto exported = arrow::ExportSchema(*provider->schema(), &data->arrow_schema->arrow_schema);
  if (!exported.ok()) {
    throw duckdb::BinderException("Delta source `%s`: schema export failed: %s", provider->source_name(),
                                  exported.ToString());
  }
  data->arrow_table = std::make_shared<duckdb::ArrowTableSchema>();
  duckdb::ArrowTableFunction::PopulateArrowTableSchema(context, *data->arrow_table, data->arrow_schema->arrow_schema);
  // Types and names come from the same converted schema in the same order, which is how DuckDB
  // pairs them into columns.
  return_types = data->arrow_table->GetTypes();
  for (const auto& name : data->arrow_table->GetNames()) names.emplace_back(name);
  return data;
}

duckdb::unique_ptr<duckdb::NodeStatistics> cardinality(duckdb::ClientContext&, const duckdb::FunctionData* bind_data) {
  const auto& provider = *bind_data->Cast<DeltaScanBindData>().provider;
  if (const auto max = provider.max_rows()) {
    // The estimate can be dereferenced unchecked because the provider sets it together with the
    // maximum.
    return duckdb::make_uniq<duckdb::NodeStatistics>(*provider.estimated_rows(), *max);
  }
  // Statistics without values tell the optimizer that the row count is unknown, which differs from
  // a count of zero.
  return duckdb::make_uniq<duckdb::NodeStatistics>();
}

duckdb::InsertionOrderPreservingMap<std::string> to_string(duckdb::TableFunctionToStringInput& input) {
  duckdb::InsertionOrderPreservingMap<std::string> out;
  // These entries appear in EXPLAIN output. The table URI is not among them, as the provider holds
  // it unredacted.
  const auto& provider = *input.bind_data->Cast<DeltaScanBindData>().provider;
  out["Source"] = provider.source_name();
  out["Snapshot Version"] = std::to_string(provider.snapshot_version());
  return out;
}

}  // namespace

duckdb::TableFunction make_delta_scan_function(std::shared_ptr<ProviderRegistry> registry) {
  // The name and the single BIGINT parameter must match the call that register_table writes into
  // each view.
  duckdb::TableFunction function(duckdb::Identifier(std::string(kDeltaScanFunctionName)),
                                 {duckdb::LogicalType::BIGINT}, delta_scan::scan, bind, delta_scan::init_global,
                                 delta_scan::init_local);
  function.cardinality = cardinality;
  function.to_string = to_string;
  function.projection_pushdown = delta_scan::kProjectionPushdown;
  // With this flag on, DuckDB hands table filters to the scan and may drop its own filter step, so
  // the scan has to apply them.
  function.filter_pushdown = delta_scan::kFilterPushdown;
  function.pushdown_complex_filter = delta_scan::pushdown_complex_filter;
  function.get_partition_data = delta_scan::partition_data;
  // The function shares ownership of the registry, and bind gets it back by casting this base
  // pointer to ProviderRegistry.
  function.function_info =
      duckdb::shared_ptr<duckdb::TableFunctionInfo>(std::static_pointer_cast<duckdb::TableFunctionInfo>(std::move(registry)));
  return function;
}

}  // namespace quorvel::query_engine
