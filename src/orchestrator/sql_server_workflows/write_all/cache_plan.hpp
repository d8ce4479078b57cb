#pragma once
// Which registered derived tables a write_all run computes once: those read by two or more outputs,
// the deepest of them when they read one another. Read-only; never fails.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "orchestrator/sql_server_workflows/request.hpp"
#include "report/write_all.hpp"

namespace quorvel::orchestrator {

class QuorvelSession;
struct DerivedTable;

struct SharedAliasCandidate {
  std::string alias;
  std::vector<std::uint64_t> output_indexes;  // ascending, at least two
  std::uint64_t table_id = 0;
  friend bool operator==(const SharedAliasCandidate&, const SharedAliasCandidate&) = default;
};

struct WriteAllCachePlan {
  std::vector<report::SkippedCacheCandidate> skipped;
  // Selected aliases in registration order (never empty), or why nothing is cached.
  std::variant<std::vector<SharedAliasCandidate>, report::NoCacheReason> decision;

  const std::vector<SharedAliasCandidate>* selected() const {
    return std::get_if<std::vector<SharedAliasCandidate>>(&decision);
  }
  // The report form: no_cache, or cache_aliases with every alias at `status`.
  report::CachePlanReport report(report::CacheAliasStatus status) const;
};

// Whether `table` reads `derived` (itself included); a lineage that cannot be resolved reads nothing.
bool output_depends_on_table(const QuorvelSession& session, const LazyTable& table, const DerivedTable& derived);

WriteAllCachePlan plan_write_all_cache(const QuorvelSession& session, const std::vector<OutputRequest>& outputs);

}  // namespace quorvel::orchestrator
