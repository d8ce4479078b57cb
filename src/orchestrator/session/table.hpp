#pragma once
// LazyTable: the handle of one table of a session (a Delta source or a derived table).
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::orchestrator {

enum class TableKind : std::uint8_t { DeltaSource = 0, DerivedSql = 1 };
// "delta_source", "derived_sql"
std::string_view to_string(TableKind kind) noexcept;

struct LazyTable {
  std::string name;
  std::uint64_t table_id = 0;
  TableKind kind = TableKind::DeltaSource;
  friend bool operator==(const LazyTable&, const LazyTable&) = default;
};

}  // namespace quorvel::orchestrator
