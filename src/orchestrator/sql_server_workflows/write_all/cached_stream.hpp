#pragma once
// Which stream factory each output of a write_all run gets. With cached aliases installed, an output
// whose table reads one through its lineage has its table's SQL planned again at stream setup, over
// the catalog that now serves the cached rows; every other output gets the plain handoff factory.
#include <expected>
#include <optional>
#include <vector>

#include "orchestrator/query_handoff/query_handoff.hpp"
#include "orchestrator/sql_server_workflows/request.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_plan.hpp"

namespace quorvel::orchestrator {

std::expected<sql_server::OutputStreamFactory, CoreError> output_stream_factory(
    const QuorvelSession& session, const OutputRequest& request, const std::vector<SharedAliasCandidate>& selected,
    SourceUsageLogHandle usage, std::optional<support::CancellationToken> cancellation = std::nullopt);

}  // namespace quorvel::orchestrator
