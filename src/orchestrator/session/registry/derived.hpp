#pragma once
// Records of derived tables: planned SQL waiting for an alias, and aliased SQL in the catalog.
// Derived SQL planning owns their contents; the session only keeps and resolves them.
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/session/registry/derived/lineage.hpp"
#include "orchestrator/session/registry/derived/planning.hpp"
#include "orchestrator/session/table.hpp"
#include "report/phase_timing.hpp"

namespace arrow {
class Schema;
}

namespace duckdb {
class SelectStatement;
}

namespace quorvel::orchestrator {

struct PendingDerivedTable {
  LazyTable table;  // named "table_<id>"
  std::string sql_text;
  derived::SqlLineage lineage;
  std::vector<report::PhaseTimingReport> phase_timings;  // "lazy_sql_planning"
  // The planned query. It is in no catalog: later SQL cannot name it; an output reads it directly.
  derived::PlannedQuery view;
  std::shared_ptr<arrow::Schema> schema;
};

struct DerivedTable {
  LazyTable table;  // named by its alias; the engine catalog holds its view under that name
  std::string sql_text;
  derived::SqlLineage lineage;
  std::vector<report::PhaseTimingReport> phase_timings;
  std::shared_ptr<arrow::Schema> schema;
  // The statement planning accepted (its view's query): an output re-planned over cached aliases
  // runs it again.
  std::shared_ptr<const duckdb::SelectStatement> statement;
};

}  // namespace quorvel::orchestrator
