#pragma once
// Registering loaded, preflighted Delta sources as tables of the engine's catalog, all or none.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query_engine/catalog/engine_catalog.hpp"
#include "query_engine/planning/partition_target.hpp"
#include "report/delta/protocol.hpp"
#include "table_formats/delta/source.hpp"

namespace arrow {
class Schema;
}

namespace quorvel::query_engine {

struct DeltaRegistrationRequest {
  std::optional<std::uint64_t> explicit_target_partitions;
  delta::LoadedDeltaSource loaded_source;
  report::DeltaProtocolReport protocol_report;
};

struct DeltaTableRegistration {
  std::string table_name;
  std::string table_uri;  // redacted
  report::DeltaProtocolReport protocol_report;
  std::shared_ptr<arrow::Schema> schema;
  std::uint64_t snapshot_version = 0;
};

// Validates the scan options, then register_delta_table_provider.
std::expected<std::vector<DeltaTableRegistration>, CoreError> register_delta_source_table(
    EngineCatalog& catalog, std::vector<DeltaRegistrationRequest> requests,
    const DeltaProviderScanExecutionOptions& options);

// Names, providers, the existence check for all, then each table in order with its events; when the
// engine refuses one, the tables this call registered are removed again, last first.
std::expected<std::vector<DeltaTableRegistration>, CoreError> register_delta_table_provider(
    EngineCatalog& catalog, std::vector<DeltaRegistrationRequest> requests,
    const DeltaProviderScanExecutionOptions& options);

}  // namespace quorvel::query_engine
