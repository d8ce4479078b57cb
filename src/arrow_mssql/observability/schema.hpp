#pragma once
// Schema-planning telemetry (target "arrow_varnix").
#include <chrono>
#include <cstdint>
#include <expected>

#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "observability/log.hpp"

namespace quorvel::arrow_mssql {

inline constexpr std::string_view kTelemetryTarget = "arrow_varnix";

struct SchemaPlanningObserver {
  observability::Span span;
  std::chrono::steady_clock::time_point started;
  std::uint64_t arrow_field_count = 0;
};

SchemaPlanningObserver schema_planning_started(std::uint64_t arrow_field_count, std::uint16_t compatibility_level,
                                               const SchemaPolicyOptions& policies);
// completed for a mapping, failed for a Planning error, nothing otherwise; the result passes through.
std::expected<TableMapping, MssqlWriteError> schema_planning_finished(
    const SchemaPlanningObserver& observer, std::expected<TableMapping, MssqlWriteError> result);

// Whole microseconds, saturating.
std::uint64_t elapsed_us(std::chrono::steady_clock::duration d) noexcept;

}  // namespace quorvel::arrow_mssql
