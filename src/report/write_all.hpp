#pragma once
// The report of an executed write_all: per-output outcomes, source scan reports, the workflow's phase
// timings and the cache plan, with their JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/connection.hpp"
#include "report/core_error.hpp"
#include "report/source_scan.hpp"
#include "report/sql_server/write.hpp"

namespace quorvel::report {

struct WriteAllOutputSucceeded {
  MssqlWriteReport report;  // the workflow's own timings for the output put ahead of the report's
  friend bool operator==(const WriteAllOutputSucceeded&, const WriteAllOutputSucceeded&) = default;
};

struct WriteAllOutputFailure {
  std::string output_name;
  MssqlTargetTable target_table;
  LoadMode load_mode = LoadMode::AppendExisting;
  ConnectionSource connection_source = ConnectionSource::ContextDefault;
  std::string error;  // the error's display text, escaped once more as a whole
  std::optional<MssqlWriteFailureContext> context;
  RowCountQuality output_row_count = RowCountQuality::unavailable();
  RowCountQuality target_row_count = RowCountQuality::unavailable();
  ValidationStatus validation_status = ValidationStatus::skipped(ValidationReason::FailureBeforeValidation);
  MssqlBatchShapingReport batch_shaping;
  std::vector<PhaseTimingReport> phase_timings;
  friend bool operator==(const WriteAllOutputFailure&, const WriteAllOutputFailure&) = default;
};

// The one skip reason: an earlier output of the run failed.
struct WriteAllSkipReason {
  std::string failed_output_name;  // PreviousOutputFailed
  friend bool operator==(const WriteAllSkipReason&, const WriteAllSkipReason&) = default;
};

struct WriteAllOutputSkipped {
  std::string output_name;
  MssqlTargetTable target_table;
  LoadMode load_mode = LoadMode::AppendExisting;
  ConnectionSource connection_source = ConnectionSource::ContextDefault;
  WriteAllSkipReason reason;
  RowCountQuality output_row_count = RowCountQuality::unavailable();
  RowCountQuality target_row_count = RowCountQuality::unavailable();
  ValidationStatus validation_status = ValidationStatus::skipped(ValidationReason::PriorFailure);
  MssqlBatchShapingReport batch_shaping{PhaseStatus::skipped(ValidationReason::PriorFailure), 0, 0, 0, 0};
  std::vector<PhaseTimingReport> phase_timings;
  friend bool operator==(const WriteAllOutputSkipped&, const WriteAllOutputSkipped&) = default;
};

using WriteAllOutputOutcome = std::variant<WriteAllOutputSucceeded, WriteAllOutputFailure, WriteAllOutputSkipped>;

// The failed-output outcome of `error` for the output `identity`: with a write-failure context the
// counts, status and shaping come from its partial report and its timings are merged into
// `workflow_timings`; without one the defaults of a failure before the write apply.
WriteAllOutputFailure write_all_failure_from_error(const MssqlOutputIdentity& identity, const CoreError& error,
                                                   std::vector<PhaseTimingReport> workflow_timings);

// The skipped outcome of an output after `failed_output_name` failed: the workflow's timings for
// it followed by output_stream_setup, sql_write and validation, each skipped (prior_failure).
WriteAllOutputSkipped write_all_skipped_after_failure(const MssqlOutputIdentity& identity,
                                                      std::string_view failed_output_name,
                                                      std::vector<PhaseTimingReport> workflow_timings);

enum class NoCacheReason : std::uint8_t { FewerThanTwoOutputs, NoSharedRegisteredDerivedAlias, AmbiguousSharedDerivedAlias };
std::string_view to_string(NoCacheReason v) noexcept;

enum class CacheAliasStatus : std::uint8_t { Selected, MaterializedAndRestored };
std::string_view to_string(CacheAliasStatus v) noexcept;

struct CacheAliasEntry {
  std::string alias;
  std::vector<std::uint64_t> output_indexes;
  std::uint64_t table_id = 0;
  CacheAliasStatus status = CacheAliasStatus::Selected;
  friend bool operator==(const CacheAliasEntry&, const CacheAliasEntry&) = default;
};

class CacheSkipReason {
 public:
  enum class Kind : std::uint8_t { NotShared, MissingSqlText, IncompleteLineage, CoveredByDeeperSharedAlias, AmbiguousDepth };
  static constexpr CacheSkipReason not_shared(std::uint64_t output_count) noexcept { return {Kind::NotShared, output_count}; }
  static constexpr CacheSkipReason missing_sql_text() noexcept { return {Kind::MissingSqlText, 0}; }
  static constexpr CacheSkipReason incomplete_lineage() noexcept { return {Kind::IncompleteLineage, 0}; }
  static constexpr CacheSkipReason covered_by_deeper_shared_alias(std::uint64_t selected_table_id) noexcept {
    return {Kind::CoveredByDeeperSharedAlias, selected_table_id};
  }
  static constexpr CacheSkipReason ambiguous_depth() noexcept { return {Kind::AmbiguousDepth, 0}; }
  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::uint64_t output_count() const noexcept { return value_; }       // NotShared
  constexpr std::uint64_t selected_table_id() const noexcept { return value_; }  // CoveredByDeeperSharedAlias
  std::string_view kind_string() const noexcept;
  friend constexpr bool operator==(const CacheSkipReason&, const CacheSkipReason&) = default;

 private:
  constexpr CacheSkipReason(Kind k, std::uint64_t v) noexcept : kind_(k), value_(v) {}
  Kind kind_;
  std::uint64_t value_;
};

struct SkippedCacheCandidate {
  std::string alias;
  std::uint64_t table_id = 0;
  CacheSkipReason reason = CacheSkipReason::missing_sql_text();
  friend bool operator==(const SkippedCacheCandidate&, const SkippedCacheCandidate&) = default;
};

struct CachePlanReport {
  enum class Kind : std::uint8_t { Disabled, NoCache, CacheAliases };
  Kind kind = Kind::Disabled;
  std::optional<NoCacheReason> reason;  // NoCache only
  std::vector<CacheAliasEntry> aliases;  // CacheAliases only
  std::vector<SkippedCacheCandidate> skipped_candidates;

  static CachePlanReport disabled() { return {}; }
  static CachePlanReport no_cache(NoCacheReason reason, std::vector<SkippedCacheCandidate> skipped) {
    return {Kind::NoCache, reason, {}, std::move(skipped)};
  }
  static CachePlanReport cache_aliases(std::vector<CacheAliasEntry> aliases, std::vector<SkippedCacheCandidate> skipped) {
    return {Kind::CacheAliases, std::nullopt, std::move(aliases), std::move(skipped)};
  }
  friend bool operator==(const CachePlanReport&, const CachePlanReport&) = default;
};

struct WriteAllReport {
  std::vector<WriteAllOutputOutcome> outputs;
  std::vector<SourceScanReport> sources;
  std::vector<PhaseTimingReport> phase_timings;
  CachePlanReport cache;

  // Drops the current timings and installs `timings`.
  WriteAllReport& with_phase_timings(std::vector<PhaseTimingReport> timings) &;
  WriteAllReport&& with_phase_timings(std::vector<PhaseTimingReport> timings) &&;
};

nlohmann::json write_all_report_to_json(const WriteAllReport& report);
nlohmann::json write_all_workflow_to_json(const WriteAllReport& report);
// The "workflow" object of a list of outcomes (also used to attach outcomes to a late error).
nlohmann::json write_all_outcomes_to_json(const std::vector<WriteAllOutputOutcome>& outcomes);
nlohmann::json write_all_output_to_json(const WriteAllOutputOutcome& outcome);
nlohmann::json write_all_failure_to_json(const WriteAllOutputFailure& failure);
nlohmann::json write_all_skipped_to_json(const WriteAllOutputSkipped& skipped);
nlohmann::json previous_output_failed_to_json(const WriteAllSkipReason& reason);
nlohmann::json cache_plan_to_json(const CachePlanReport& cache);
nlohmann::json cache_alias_to_json(const CacheAliasEntry& alias);
nlohmann::json cache_skipped_candidate_to_json(const SkippedCacheCandidate& candidate);

}  // namespace quorvel::report
