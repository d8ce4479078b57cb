#pragma once
// A DuckDB table function over in-memory "files" with partition values, wired through the scan's
// filter planning exactly as the Delta scan is: required table filters applied with DuckDB's own
// evaluation, Delta predicates used to skip files, run-time filters used for dynamic pruning. The
// same rows also go into a plain DuckDB table, the independent reference.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <duckdb.hpp>

#include "query_engine/execution/scan_metrics.hpp"
#include "query_engine/planning/scan_plan.hpp"

namespace quorvel::query_engine::testing {

struct ProbeRow {
  duckdb::Value x, s, n, ts, tz, dec;
};

struct ProbeFile {
  std::optional<std::string> p_text;       // partition value text of p (absent key when nullopt_key)
  std::optional<std::string> part_s_text;  // partition value text of part_s
  duckdb::Value p, part_s;                 // the same values as the engine types them, written independently
  std::vector<ProbeRow> rows;
  bool p_key_missing = false;              // the file has no entry for p at all
};

struct ProbeScanOutcome {
  std::shared_ptr<DeltaScanMetrics> metrics;
  std::shared_ptr<ScanFilterPlan> plan;
  std::uint64_t files_skipped_by_predicate = 0;
  std::uint64_t files_read = 0;
};

// A result's rows as texts ("v1|v2|"), sorted: results compare as multisets. Throws on a query error.
std::vector<std::string> sorted_rows(duckdb::QueryResult& result);

class ProbeDatabase {
 public:
  ProbeDatabase(std::vector<ProbeFile> files, report::ReaderBackend backend = report::ReaderBackend::NativeAsync);
  duckdb::Connection& connection() { return *connection_; }
  // Runs the query against probe() and against the reference table (the query names "probe()"; the
  // reference run replaces it with "ref"). Returns both result sets as sorted row texts.
  std::pair<std::vector<std::string>, std::vector<std::string>> run_both(const std::string& query);
  std::vector<std::string> run(const std::string& query);
  const ProbeScanOutcome& last_scan() const;

 private:
  std::shared_ptr<void> state_;
  const ProbeScanOutcome* last_ = nullptr;
  std::unique_ptr<duckdb::DuckDB> db_;
  std::unique_ptr<duckdb::Connection> connection_;
};

}  // namespace quorvel::query_engine::testing
