/*
 * Registers a batch of Delta sources in phases: check the names, build the providers, look for
 * clashes with existing tables, then add the tables one by one. Until the last phase the catalog
 * is merely read, so an early error leaves nothing to undo there. From then on a refusal has to be
 * rolled back by hand.
 */
#include "query_engine/catalog/registration.hpp"

#include "observability/telemetry/events.hpp"
#include "query_engine/catalog/provider.hpp"
#include "report/source_names.hpp"
#include "support/redaction.hpp"

namespace quorvel::query_engine {

std::expected<std::vector<DeltaTableRegistration>, CoreError> register_delta_source_table(
    EngineCatalog& catalog, std::vector<DeltaRegistrationRequest> requests,
    const DeltaProviderScanExecutionOptions& options) {
  // With an empty request list no provider is built, so this is the one place where the options
  // are still checked.
  if (auto valid = validate_provider_scan_options(options); !valid) return std::unexpected(std::move(valid.error()));
  return register_delta_table_provider(catalog, std::move(requests), options);
}

std::expected<std::vector<DeltaTableRegistration>, CoreError> register_delta_table_provider(
    EngineCatalog& catalog, std::vector<DeltaRegistrationRequest> requests,
    const DeltaProviderScanExecutionOptions& options) {
  namespace ev = observability::telemetry_event;
  std::vector<std::string> names;
  names.reserve(requests.size());
  // The names are copied here because the next loop moves the sources out of the requests.
  for (const auto& request : requests) names.push_back(request.loaded_source.source_name);
  if (auto valid = report::validate_source_names(names); !valid) return std::unexpected(std::move(valid.error()));

  std::vector<std::shared_ptr<const DeltaTableProvider>> providers;
  providers.reserve(requests.size());
  for (auto& request : requests) {
    auto provider = DeltaTableProvider::try_new(std::move(request.loaded_source), std::move(request.protocol_report),
                                                request.explicit_target_partitions, options);
    if (!provider) return std::unexpected(std::move(provider.error()));
    providers.push_back(std::move(*provider));
  }

  std::vector<std::string> existing;
  const auto catalog_name = catalog.default_catalog_name();
  const auto schema_name = catalog.default_schema_name();
  // With no default catalog or schema the list stays empty, and a clash is left for register_table
  // to report.
  if (catalog_name && schema_name) existing = catalog.table_names(*catalog_name, *schema_name);
  for (const auto& provider : providers) {
    for (const auto& table : existing) {
      // Uses the same comparison as the provider registry's name lookup, so names that the
      // registry could not tell apart are refused here.
      if (report::names_equal(provider->source_name(), table)) {
        return std::unexpected(CoreError(CoreError::DataFusionRegistration{
            provider->source_name(), provider->table_uri(), "table already exists: " + table}));
      }
    }
  }

  std::vector<DeltaTableRegistration> records;
  std::vector<std::string> registered;
  for (const auto& provider : providers) {
    const auto& name = provider->source_name();
    const auto version = provider->snapshot_version();
    observability::emit_source_stage_started(ev::kRegistrationStarted, name, version);
    // The record takes copies because the provider keeps its own report and schema. It is added to
    // the results after the catalog has accepted the table.
    DeltaTableRegistration record{name, support::redact_uri(provider->table_uri()), provider->protocol_report(),
                                  provider->schema(), version};
    if (auto added = catalog.register_table(name, provider); !added) {
      CoreError error(CoreError::DataFusionRegistration{name, provider->table_uri(), std::move(added.error())});
      observability::emit_source_stage_failed(ev::kRegistrationFailed, name, version, error);
      // The refused table is not in this list, since names are added after success. If a and b
      // were registered and c is refused, b and then a are removed. The error is moved out last
      // because the failure event still reads it.
      for (auto it = registered.rbegin(); it != registered.rend(); ++it) catalog.deregister_table(*it);
      return std::unexpected(std::move(error));
    }
    observability::emit_source_stage_completed(ev::kRegistrationCompleted, name, version);
    records.push_back(std::move(record));
    registered.push_back(name);
  }
  return records;
}

}  // namespace quorvel::query_engine
