#pragma once
// write_all: every output planned first, shared derived tables optionally computed once, outputs
// written one after another (a failure skips the rest), then the source reports. And its dry run.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "orchestrator/sql_server_workflows/request.hpp"
#include "orchestrator/sql_server_workflows/write_all/request.hpp"
#include "report/core_error.hpp"
#include "report/dry_run.hpp"
#include "report/write_all.hpp"
#include "support/cancellation.hpp"

namespace quorvel::orchestrator {

class QuorvelSession;
class AliasCatalog;
using report::CoreError;

// The catalog cached aliases are installed in (the session engine's unless a test scripts one).
using AliasCatalogFactory = std::function<std::unique_ptr<AliasCatalog>(const QuorvelSession&)>;

// Execute mode only; runs on the session's runtime. Failed and skipped outputs are outcomes in the
// report; planning, caching, restore and source-reporting failures are the call's error (a failure
// after the outputs ran carries their outcomes in its context). Cancelling `cancellation` stops the
// caching stage's query or the running output's write (its cleanup still runs), skips the outputs
// not yet run and restores the cache; a run so stopped is an error with the outcomes in its context.
asio::awaitable<std::expected<report::WriteAllReport, CoreError>> write_all(
    const QuorvelSession& session, std::vector<OutputRequest> requests, CacheMode cache_mode = CacheMode::Auto,
    std::optional<support::CancellationToken> cancellation = std::nullopt);
asio::awaitable<std::expected<report::WriteAllReport, CoreError>> write_all(
    const QuorvelSession& session, std::vector<OutputRequest> requests, CacheMode cache_mode,
    AliasCatalogFactory make_catalog, std::optional<support::CancellationToken> cancellation = std::nullopt);

// Dry-run mode only; synchronous, on the calling thread; contacts no server and reads no rows.
std::expected<report::DryRunWriteAllReport, CoreError> dry_run_all_to_mssql(const QuorvelSession& session,
                                                                           const std::vector<OutputRequest>& requests);

// "write_all output names must be unique; duplicate output name `<name>`" for the first repeat.
std::expected<void, CoreError> check_unique_output_names(const std::vector<OutputRequest>& requests);

}  // namespace quorvel::orchestrator
