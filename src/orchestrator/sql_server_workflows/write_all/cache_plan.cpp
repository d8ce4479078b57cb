#include "orchestrator/sql_server_workflows/write_all/cache_plan.hpp"

#include <algorithm>

#include "orchestrator/session/registry/derived/planning.hpp"
#include "orchestrator/session/session.hpp"

namespace quorvel::orchestrator {

using report::CacheSkipReason;
using report::NoCacheReason;
using report::SkippedCacheCandidate;

report::CachePlanReport WriteAllCachePlan::report(report::CacheAliasStatus status) const {
  if (const auto* aliases = selected()) {
    std::vector<report::CacheAliasEntry> entries;
    for (const auto& a : *aliases) entries.push_back({a.alias, a.output_indexes, a.table_id, status});
    return report::CachePlanReport::cache_aliases(std::move(entries), skipped);
  }
  return report::CachePlanReport::no_cache(std::get<NoCacheReason>(decision), skipped);
}

bool output_depends_on_table(const QuorvelSession& session, const LazyTable& table, const DerivedTable& derived) {
  if (table.table_id == derived.table.table_id) return true;
  if (table.kind == TableKind::DeltaSource) return false;
  auto lineage = session.resolve_table_lineage(table);
  if (!lineage) return false;
  return std::ranges::any_of(*lineage, [&](const derived::LineageEntry& e) {
    return e.kind == TableKind::DerivedSql && e.table_id == derived.table.table_id;
  });
}

namespace {

const DerivedTable* find_derived(const QuorvelSession& session, std::uint64_t table_id) {
  for (const auto& d : session.derived_tables()) {
    if (d.table.table_id == table_id) return &d;
  }
  return nullptr;
}

// Whether candidate `reader`'s table reads candidate `read`'s table (entries missing: no).
bool candidate_reads(const QuorvelSession& session, const SharedAliasCandidate& reader,
                     const SharedAliasCandidate& read) {
  if (reader.table_id == read.table_id) return false;
  const auto* reader_entry = find_derived(session, reader.table_id);
  const auto* read_entry = find_derived(session, read.table_id);
  if (!reader_entry || !read_entry) return false;
  return output_depends_on_table(session, reader_entry->table, *read_entry);
}

bool lineage_incomplete(const derived::SqlLineage& lineage) {
  return !lineage.complete() || !lineage.unresolved_references.empty();
}

}  // namespace

WriteAllCachePlan plan_write_all_cache(const QuorvelSession& session, const std::vector<OutputRequest>& outputs) {
  WriteAllCachePlan plan{{}, NoCacheReason::FewerThanTwoOutputs};
  if (outputs.size() < 2) return plan;

  std::vector<SharedAliasCandidate> candidates;
  for (const auto& derived : session.derived_tables()) {
    if (derived::trim_sql_text(derived.sql_text).empty()) {
      plan.skipped.push_back({derived.table.name, derived.table.table_id, CacheSkipReason::missing_sql_text()});
      continue;
    }
    if (lineage_incomplete(derived.lineage)) {
      plan.skipped.push_back({derived.table.name, derived.table.table_id, CacheSkipReason::incomplete_lineage()});
      continue;
    }
    std::vector<std::uint64_t> readers;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (output_depends_on_table(session, outputs[i].table, derived)) readers.push_back(i);
    }
    if (readers.size() < 2) {
      plan.skipped.push_back({derived.table.name, derived.table.table_id, CacheSkipReason::not_shared(readers.size())});
      continue;
    }
    candidates.push_back({derived.table.name, std::move(readers), derived.table.table_id});
  }

  if (candidates.empty()) {
    plan.decision = NoCacheReason::NoSharedRegisteredDerivedAlias;
    return plan;
  }
  if (candidates.size() == 1) {
    plan.decision = std::move(candidates);
    return plan;
  }

  // Depth rule: keep the candidates no other candidate reads; each other one must be read by a kept one.
  std::vector<const SharedAliasCandidate*> selection;
  for (const auto& c : candidates) {
    const bool covered = std::ranges::any_of(candidates, [&](const auto& k) { return candidate_reads(session, k, c); });
    if (!covered) selection.push_back(&c);
  }
  std::vector<SkippedCacheCandidate> covered;
  for (const auto& c : candidates) {
    if (std::ranges::find(selection, &c) != selection.end()) continue;
    for (const auto* s : selection) {
      if (candidate_reads(session, *s, c)) {
        covered.push_back({c.alias, c.table_id, CacheSkipReason::covered_by_deeper_shared_alias(s->table_id)});
        break;
      }
    }
  }
  if (!selection.empty() && selection.size() + covered.size() == candidates.size()) {
    plan.skipped.insert(plan.skipped.end(), covered.begin(), covered.end());
    std::vector<SharedAliasCandidate> selected;
    for (const auto* s : selection) selected.push_back(*s);
    plan.decision = std::move(selected);
    return plan;
  }
  for (const auto& c : candidates) plan.skipped.push_back({c.alias, c.table_id, CacheSkipReason::ambiguous_depth()});
  plan.decision = NoCacheReason::AmbiguousSharedDerivedAlias;
  return plan;
}

}  // namespace quorvel::orchestrator
