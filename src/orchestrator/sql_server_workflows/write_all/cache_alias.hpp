#pragma once
// Cached aliases of a write_all run: each selected alias is computed once into an engine table, its
// catalog entry swapped for a view over that table, and the previous entry put back at the end,
// last installed first, whatever happened in between. The engine work (the materialising query
// above all, whose scans need the runtime's workers) runs on the blocking pool.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/query_handoff/engine_stream.hpp"
#include "orchestrator/sql_server_workflows/write_all/alias_ledger.hpp"
#include "orchestrator/sql_server_workflows/write_all/cache_plan.hpp"
#include "report/core_error.hpp"
#include "support/cancellation.hpp"

namespace quorvel::query_engine {
class EngineContext;
}

namespace quorvel::orchestrator {

// The catalog operations caching uses; errors are the engine's display text.
class AliasCatalog {
 public:
  virtual ~AliasCatalog() = default;
  virtual std::expected<void, std::string> resolve(std::string_view alias) = 0;
  // Runs the alias's query once into an engine table; the entry is a view over it.
  virtual std::expected<AliasCatalogEntry, std::string> materialize(std::string_view alias,
                                                                    const SourceUsageLogHandle& usage) = 0;
  // The removed entry, or nothing when the alias had none.
  virtual std::expected<std::optional<AliasCatalogEntry>, std::string> deregister(std::string_view alias) = 0;
  virtual std::expected<void, std::string> register_entry(std::string_view alias, const AliasCatalogEntry& entry) = 0;
  // Drops what an entry no longer in the catalog holds (a cached copy's table).
  virtual std::expected<void, std::string> release(const AliasCatalogEntry& entry) = 0;
};

// `derived_sql`: the query text of the derived table registered under an alias (its catalog view).
// Cancelling `cancellation` interrupts a materialising query; the other steps never observe it.
std::unique_ptr<AliasCatalog> engine_alias_catalog(
    std::shared_ptr<query_engine::EngineContext> context,
    std::function<std::optional<std::string>(std::string_view alias)> derived_sql,
    std::optional<support::CancellationToken> cancellation = std::nullopt);
// The same over a session's registered derived tables.
std::unique_ptr<AliasCatalog> engine_alias_catalog(const QuorvelSession& session,
                                                   std::optional<support::CancellationToken> cancellation = std::nullopt);

struct ScopedCacheAlias {
  std::string alias;
  std::uint64_t table_id = 0;
  std::optional<AliasCatalogEntry> previous;  // until restored
  AliasCatalogEntry cached;
  bool shared = false;                        // installed by an overlapping call, reused here
};

// Swaps the alias's entry for `cached`; the previous entry, or the error (the catalog as before,
// unless putting the previous entry back failed too).
std::expected<AliasCatalogEntry, CoreError> install_cached_alias(AliasCatalog& catalog, std::string_view alias,
                                                                 const AliasCatalogEntry& cached);

// The synchronous steps, for a caller that holds the ledger's lock (or passes no ledger) and may
// block: the blocking pool, or a test.
//
// The caching stage: resolve, materialise and install each selected alias in order. On a failure
// what was installed is restored and the error (or the combined error) returned. Once
// `cancellation` is cancelled no further alias is materialised.
std::expected<std::vector<ScopedCacheAlias>, CoreError> install_selected_aliases(
    const QuorvelSession& session, AliasCatalog& catalog, CacheAliasLedger* ledger,
    const std::vector<SharedAliasCandidate>& selected, const SourceUsageLogHandle& usage,
    const std::optional<support::CancellationToken>& cancellation = std::nullopt);

// Last installed first; every alias is processed; the first error met is the result. Dropping a
// cached copy that failed is a restore error too (stage "restore_release").
std::expected<void, CoreError> restore_cache_aliases(AliasCatalog& catalog, CacheAliasLedger* ledger,
                                                     std::vector<ScopedCacheAlias> installed);

// `error` unchanged when the restore succeeds, else write_all_cache_error(error, restore error).
CoreError restore_cache_aliases_after_run(AliasCatalog& catalog, CacheAliasLedger* ledger,
                                          std::vector<ScopedCacheAlias> installed, CoreError error);

// The same steps as a write_all run takes them, on the session's runtime: the session's ledger lock
// is awaited, then the steps run on the blocking pool; the awaiting worker is never blocked.
asio::awaitable<std::expected<std::vector<ScopedCacheAlias>, CoreError>> cache_selected_aliases(
    const QuorvelSession& session, AliasCatalog& catalog, const std::vector<SharedAliasCandidate>& selected,
    SourceUsageLogHandle usage, std::optional<support::CancellationToken> cancellation = std::nullopt);
asio::awaitable<std::expected<void, CoreError>> restore_cached_aliases(const QuorvelSession& session,
                                                                      AliasCatalog& catalog,
                                                                      std::vector<ScopedCacheAlias> installed);
asio::awaitable<CoreError> restore_cached_aliases_after_run(const QuorvelSession& session, AliasCatalog& catalog,
                                                            std::vector<ScopedCacheAlias> installed, CoreError error);

// "write_all auto cache failed: {error}; also failed to restore cache aliases: {restore_error}".
CoreError write_all_cache_error(const CoreError& error, const CoreError& restore_error);

}  // namespace quorvel::orchestrator
