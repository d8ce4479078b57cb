#pragma once
// Records of derived tables: planned SQL waiting for an alias, and aliased SQL in the catalog.
// Derived SQL planning owns their contents; the session only keeps and resolves them.
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/session/table.hpp"
#include "report/phase_timing.hpp"

namespace arrow {
class Schema;
}

namespace quorvel::orchestrator {

struct PendingDerivedTable {
  LazyTable table;
  std::string sql;
  std::shared_ptr<arrow::Schema> schema;
  std::vector<report::PhaseTimingReport> phase_timings;
};

struct DerivedTable {
  LazyTable table;
  std::string sql;
  std::shared_ptr<arrow::Schema> schema;
  std::vector<report::PhaseTimingReport> phase_timings;
};

}  // namespace quorvel::orchestrator
