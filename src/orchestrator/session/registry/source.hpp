#pragma once
// RegisteredSource: one Delta source of a session, as its registration left it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/session/table.hpp"
#include "report/delta/protocol.hpp"
#include "report/phase_timing.hpp"

namespace arrow {
class Schema;
}

namespace quorvel::orchestrator {

// Stage names of a source registration, in order.
inline constexpr std::string_view kSourceLoadingStage = "source_loading";
inline constexpr std::string_view kProtocolPreflightStage = "protocol_preflight";
inline constexpr std::string_view kRegistrationStage = "datafusion_registration";

struct RegisteredSource {
  LazyTable table;
  std::string table_uri;  // redacted
  report::DeltaProtocolReport protocol_report;
  std::vector<report::PhaseTimingReport> phase_timings;  // the three stages, completed
  std::shared_ptr<arrow::Schema> schema;
  std::uint64_t snapshot_version = 0;
};

}  // namespace quorvel::orchestrator
