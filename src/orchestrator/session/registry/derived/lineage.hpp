#pragma once
// The lineage of a derived table: the registered tables its SQL names directly, worked out from
// the SQL text when the table is planned, and the walks over stored lineages that answer which
// derived tables and which Delta sources a table depends on.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/source_names.hpp"
#include "orchestrator/session/table.hpp"
#include "report/core_error.hpp"

namespace quorvel::orchestrator::derived {

struct LineageEntry {
  TableKind kind = TableKind::DeltaSource;
  std::uint64_t table_id = 0;
  std::string name;  // as registered
  friend std::strong_ordering operator<=>(const LineageEntry&, const LineageEntry&) = default;
  friend bool operator==(const LineageEntry&, const LineageEntry&) = default;
};

struct SqlLineage {
  std::vector<LineageEntry> dependencies;          // sorted, unique
  std::vector<std::string> cte_names;              // sorted bytewise, unique
  std::vector<std::string> unresolved_references;  // sorted bytewise, unique
  std::optional<std::string> extraction_error;     // display text; the lists are then empty
  bool complete() const noexcept { return !extraction_error.has_value(); }
  friend bool operator==(const SqlLineage&, const SqlLineage&) = default;
};

// A registered name and its table id.
struct RegisteredName {
  std::string name;
  std::uint64_t table_id = 0;
};

// What extraction matches references against. A reference qualified with the default catalog
// and/or schema resolves where DuckDB resolves it: to the registered table of that name.
struct LineageNames {
  std::span<const RegisteredName> derived;  // registration order
  std::span<const RegisteredName> sources;  // registration order
  std::string_view default_catalog = "memory";
  std::string_view default_schema = "main";
};

// Never fails: a failure is the lineage's extraction_error.
SqlLineage extract_sql_lineage(const LineageNames& names, std::string_view sql_text);

// A read-only view of the session's registries of derived tables and sources.
struct LineageRecord {
  std::uint64_t table_id = 0;
  const SqlLineage* lineage = nullptr;
};
struct LineageRegistry {
  std::span<const LineageRecord> derived;  // registered derived tables
  std::span<const LineageRecord> pending;  // pending derived tables
  std::span<const std::uint64_t> source_ids;
  // Every source name and alias registered now. DuckDB binds a view's SQL at each use, so an
  // unresolved reference that a later registration took would read that table: usage is then unknown.
  std::span<const std::string> registered_names;
};

// The derived tables a table depends on, directly or through other derived tables, in entry order.
std::expected<std::vector<LineageEntry>, report::CoreError> resolve_table_lineage(const LineageRegistry& registry,
                                                                                 const LazyTable& table);

// The source ids a table reads, or nothing when that cannot be known for sure.
using UsedSources = std::optional<std::set<std::uint64_t>>;
std::expected<UsedSources, report::CoreError> used_sources(const LineageRegistry& registry, const LazyTable& table);

}  // namespace quorvel::orchestrator::derived

namespace quorvel::orchestrator::derived {

// The recursive steps of the two walks above.
std::expected<void, report::CoreError> collect_derived_lineage(const LineageRegistry& registry,
                                                               const SqlLineage& lineage,
                                                               std::set<std::uint64_t>& visited,
                                                               std::set<LineageEntry>& output);
// Returns whether every lineage reached is complete.
std::expected<bool, report::CoreError> collect_source_lineage(const LineageRegistry& registry,
                                                              const SqlLineage& lineage,
                                                              std::set<std::uint64_t>& visited,
                                                              std::set<std::uint64_t>& sources);

}  // namespace quorvel::orchestrator::derived
