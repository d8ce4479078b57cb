/*
 * Works out which registered tables a SQL text reads, then follows those dependencies through the
 * session's derived tables. Extraction parses one statement, sorts its table references into
 * dependencies and unresolved names, and records a failure inside the lineage instead of returning
 * an error. The resolving functions walk the recorded lineages depth first, sharing a visited set
 * across the recursion. They keep two outcomes apart: a table missing from the registry is an
 * error, while a lineage that cannot be relied on makes the source answer incomplete.
 */
#include "orchestrator/session/registry/derived/lineage.hpp"

#include <algorithm>
#include <format>

#include <duckdb.hpp>
#include <duckdb/common/error_data.hpp>
#include <duckdb/parser/parser.hpp>

#include "orchestrator/session/registry/derived/table_references.hpp"
#include "orchestrator/session/session.hpp"
#include "support/redaction.hpp"

namespace quorvel::orchestrator::derived {
namespace {

using report::CoreError;

// The result holds the error text and no dependencies, so nothing collected before the failure is
// reported as if it were the whole list.
SqlLineage failed_lineage(std::string message) {
  SqlLineage lineage;
  lineage.extraction_error = CoreError(CoreError::SqlTable{report::SqlTablePhase::ValidateSql, std::move(message)}).display();
  return lineage;
}

// The pointer leads into the caller's span and lives no longer than the names behind it.
const RegisteredName* find_name(std::span<const RegisteredName> names, std::string_view name) {
  const auto it = std::ranges::find_if(names, [&](const RegisteredName& r) { return report::names_equal(r.name, name); });
  return it == names.end() ? nullptr : &*it;
}

// Derived names are searched first, so they win over a source of the same name. The entry takes
// the registered spelling, not the one used in the SQL.
std::optional<LineageEntry> match(const LineageNames& names, std::string_view name) {
  if (const auto* d = find_name(names.derived, name)) return LineageEntry{TableKind::DerivedSql, d->table_id, d->name};
  if (const auto* s = find_name(names.sources, name)) return LineageEntry{TableKind::DeltaSource, s->table_id, s->name};
  return std::nullopt;
}

// Whether the qualifier of a two- or three-part reference is where DuckDB keeps registered tables.
bool default_qualifier(const LineageNames& names, const std::vector<std::string>& parts) {
  // One qualifier may be either the schema or the catalog. With schema `main` and catalog `db`,
  // `main.t`, `db.t` and `db.main.t` pass, but `main.db.t` does not; nor does a reference of four
  // or more parts.
  if (parts.size() == 2) {
    return report::names_equal(parts[0], names.default_schema) || report::names_equal(parts[0], names.default_catalog);
  }
  return parts.size() == 3 && report::names_equal(parts[0], names.default_catalog) &&
         report::names_equal(parts[1], names.default_schema);
}

template <class T>
void sort_unique(std::vector<T>& v) {
  // Sorting comes first because unique drops only neighbouring duplicates: b, a, b becomes a, b, b
  // and then a, b.
  std::ranges::sort(v);
  const auto tail = std::ranges::unique(v);
  v.erase(tail.begin(), tail.end());
}

const SqlLineage* find_lineage(std::span<const LineageRecord> records, std::uint64_t id) {
  const auto it = std::ranges::find_if(records, [&](const LineageRecord& r) { return r.table_id == id; });
  return it == records.end() ? nullptr : it->lineage;
}

CoreError missing_dependency(std::string_view name) {
  return CoreError::MssqlWorkflowPlanning{"registered derived lineage dependency `" + support::escape_text(name) +
                                          "` is not registered in this session"};
}

// Whether an unresolved reference of the lineage now names a registered table (its last part).
bool unresolved_now_registered(const LineageRegistry& registry, const SqlLineage& lineage) {
  // A name unresolved at extraction may have been registered since, which makes the stored lineage
  // outdated. Only the part after the last dot is compared, so `x.orders` counts as soon as
  // `orders` is registered, whatever its qualifier.
  return std::ranges::any_of(lineage.unresolved_references, [&](const std::string& text) {
    const auto dot = text.rfind('.');
    const std::string_view last = dot == std::string::npos ? std::string_view(text) : std::string_view(text).substr(dot + 1);
    return std::ranges::any_of(registry.registered_names, [&](const std::string& name) { return report::names_equal(name, last); });
  });
}

// Pending tables are looked up only here, for the table asked about. Nested dependencies are
// searched among the registered derived tables alone, as SQL cannot name a pending one.
const SqlLineage* derived_or_pending(const LineageRegistry& registry, const LazyTable& table) {
  if (table.kind != TableKind::DerivedSql) return nullptr;
  if (const auto* lineage = find_lineage(registry.derived, table.table_id)) return lineage;
  return find_lineage(registry.pending, table.table_id);
}

}  // namespace

SqlLineage extract_sql_lineage(const LineageNames& names, std::string_view sql_text) {
  const std::string text(sql_text);
  duckdb::Parser parser(duckdb::ParserOptions::Builtin());
  try {
    parser.ParseQuery(text);
  } catch (const std::exception& e) {
    return failed_lineage(duckdb::ErrorData(e).Message());
  }
  // Empty text parses to zero statements and fails here too, which also keeps the front() below
  // valid.
  if (parser.statements.size() != 1) {
    return failed_lineage("expected exactly one SQL statement for lineage extraction");
  }
  auto collected = collect_table_references(*parser.statements.front(), text);
  if (!collected) return failed_lineage(std::move(collected.error()));

  SqlLineage lineage;
  lineage.cte_names = std::move(collected->cte_names);
  for (const auto& reference : collected->relations) {
    const auto& parts = reference.parts;
    // An unqualified or default-qualified name without a match is kept as unresolved; it does not
    // fail the extraction.
    if (parts.size() == 1 || default_qualifier(names, parts)) {
      if (auto entry = match(names, parts.back())) {
        lineage.dependencies.push_back(std::move(*entry));
      } else {
        lineage.unresolved_references.push_back(reference.text());
      }
    } else if (match(names, parts.back())) {
      // Elsewhere-qualified but named like a registered table: it cannot be ruled out.
      return failed_lineage(std::format("table reference `{}` may name the registered table `{}`",
                                        reference.text(), parts.back()));
    } else {
      lineage.unresolved_references.push_back(reference.text());
    }
  }
  sort_unique(lineage.dependencies);
  sort_unique(lineage.cte_names);
  sort_unique(lineage.unresolved_references);
  return lineage;
}

std::expected<void, CoreError> collect_derived_lineage(const LineageRegistry& registry, const SqlLineage& lineage,
                                                       std::set<std::uint64_t>& visited,
                                                       std::set<LineageEntry>& output) {
  for (const auto& entry : lineage.dependencies) {
    // Inserting both tests and marks the id before descending, so a table reached by two paths is
    // expanded once and a cycle would end.
    if (entry.kind == TableKind::DeltaSource || !visited.insert(entry.table_id).second) continue;
    output.insert(entry);
    const auto* nested = find_lineage(registry.derived, entry.table_id);
    if (nested == nullptr) return std::unexpected(missing_dependency(entry.name));
    if (auto r = collect_derived_lineage(registry, *nested, visited, output); !r) return r;
  }
  return {};
}

// Returns false when some sources cannot be known, and an error only for a missing dependency. If
// the lineage reads source 1 and derived 5, and 5 reads source 2, the result is true with {1, 2};
// if 5 is incomplete it is false with {1}.
std::expected<bool, CoreError> collect_source_lineage(const LineageRegistry& registry, const SqlLineage& lineage,
                                                      std::set<std::uint64_t>& visited,
                                                      std::set<std::uint64_t>& sources) {
  bool complete = true;
  for (const auto& entry : lineage.dependencies) {
    if (entry.kind == TableKind::DeltaSource) {
      sources.insert(entry.table_id);
      continue;
    }
    // Skipping a visited table loses nothing: its sources are already in the shared set, and a
    // false from its first visit is passed up to the outermost call.
    if (!visited.insert(entry.table_id).second) continue;
    const auto* nested = find_lineage(registry.derived, entry.table_id);
    if (nested == nullptr) return std::unexpected(missing_dependency(entry.name));
    // The walk does not descend here but goes on with the siblings, so a missing dependency among
    // them is still reported as an error.
    if (!nested->complete() || unresolved_now_registered(registry, *nested)) {
      complete = false;
      continue;
    }
    auto r = collect_source_lineage(registry, *nested, visited, sources);
    if (!r) return r;
    complete = complete && *r;
  }
  return complete;
}

// Lists the derived tables below `table`, direct and indirect, without sources. The order is that
// of LineageEntry in the set, not the depth at which each was found.
std::expected<std::vector<LineageEntry>, CoreError> resolve_table_lineage(const LineageRegistry& registry,
                                                                         const LazyTable& table) {
  const auto* lineage = derived_or_pending(registry, table);
  if (lineage == nullptr) return std::unexpected(lazy_table_not_registered_error(table.name));
  std::set<std::uint64_t> visited;
  std::set<LineageEntry> output;
  if (auto r = collect_derived_lineage(registry, *lineage, visited, output); !r) return std::unexpected(r.error());
  return std::vector<LineageEntry>(output.begin(), output.end());
}

std::expected<UsedSources, CoreError> used_sources(const LineageRegistry& registry, const LazyTable& table) {
  if (table.kind == TableKind::DeltaSource) {
    if (std::ranges::find(registry.source_ids, table.table_id) == registry.source_ids.end()) {
      return std::unexpected(lazy_table_not_registered_error(table.name));
    }
    return UsedSources(std::set<std::uint64_t>{table.table_id});
  }
  const auto* lineage = derived_or_pending(registry, table);
  if (lineage == nullptr) return std::unexpected(lazy_table_not_registered_error(table.name));
  // The starting lineage is checked here because collect_source_lineage checks only the nested
  // ones. An empty UsedSources() says the sources cannot be told in full, unlike a set that
  // happens to hold none.
  if (!lineage->complete() || unresolved_now_registered(registry, *lineage)) return UsedSources();
  std::set<std::uint64_t> visited;
  std::set<std::uint64_t> sources;
  auto complete = collect_source_lineage(registry, *lineage, visited, sources);
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return UsedSources();
  return UsedSources(std::move(sources));
}

}  // namespace quorvel::orchestrator::derived
