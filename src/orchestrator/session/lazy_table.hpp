#pragma once
// The handle of any table of a session: a name, an id from the session's counter and a kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "report/core_error.hpp"

namespace quorvel::orchestrator::session {

enum class TableKind : std::uint8_t { DeltaSource, DerivedSql };
std::string_view to_string(TableKind kind) noexcept;  // "delta_source", "derived_sql"

struct LazyTable {
  std::string name;
  std::uint64_t table_id = 0;
  TableKind kind = TableKind::DeltaSource;
  friend bool operator==(const LazyTable&, const LazyTable&) = default;
};

// "lazy table `{name}` is not registered in this session" (MssqlWorkflowPlanning), name escaped.
report::CoreError lazy_table_not_registered_error(std::string_view name);

// One ASCII case-insensitive equality for every name of a session.
bool names_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvel::orchestrator::session
