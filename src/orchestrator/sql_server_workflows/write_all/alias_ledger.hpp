#pragma once
// Which aliases of a session are cached by running write_all calls, and by how many. Calls that
// overlap serialise their install and restore on its lock: a second call reuses the installed copy
// and only the last one out restores the alias, so no alias is left bound to a stale copy. The lock
// is awaited, never blocked on: a call waiting for it leaves its runtime worker free.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "query_engine/execution/async_primitives.hpp"

namespace quorvel::orchestrator {

// A catalog entry as restoring needs it: the derived table's query text (planned again as it was
// when the alias was registered) or, for a cached copy, the statement creating its view and the
// engine table holding its rows.
struct AliasCatalogEntry {
  std::string definition;
  std::optional<std::string> cache_table;  // set for a cached copy
  friend bool operator==(const AliasCatalogEntry&, const AliasCatalogEntry&) = default;
};

struct CacheAliasLedger {
  struct Use {
    std::uint64_t runs = 0;
    AliasCatalogEntry previous;  // what the alias had before the first call cached it
    AliasCatalogEntry cached;
  };
  // One permit, handed out first come, first served.
  std::shared_ptr<query_engine::AsyncSemaphore> lock = std::make_shared<query_engine::AsyncSemaphore>(1);
  std::map<std::string, Use> aliases;  // by alias with ASCII capitals folded; read and changed under `lock`
};

}  // namespace quorvel::orchestrator
