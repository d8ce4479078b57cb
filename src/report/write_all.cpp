#include "report/write_all.hpp"

#include "report/json.hpp"
#include "support/redaction.hpp"

namespace quorvel::report {

std::string_view to_string(NoCacheReason v) noexcept {
  switch (v) {
    case NoCacheReason::FewerThanTwoOutputs: return "fewer_than_two_outputs";
    case NoCacheReason::NoSharedRegisteredDerivedAlias: return "no_shared_registered_derived_alias";
    case NoCacheReason::AmbiguousSharedDerivedAlias: return "ambiguous_shared_derived_alias";
  }
  return "";
}

std::string_view to_string(CacheAliasStatus v) noexcept {
  return v == CacheAliasStatus::Selected ? "selected" : "materialized_and_restored";
}

std::string_view CacheSkipReason::kind_string() const noexcept {
  switch (kind_) {
    case Kind::NotShared: return "not_shared";
    case Kind::MissingSqlText: return "missing_sql_text";
    case Kind::IncompleteLineage: return "incomplete_lineage";
    case Kind::CoveredByDeeperSharedAlias: return "covered_by_deeper_shared_alias";
    case Kind::AmbiguousDepth: return "ambiguous_depth";
  }
  return "";
}

WriteAllOutputFailure write_all_failure_from_error(const MssqlOutputIdentity& identity, const CoreError& error,
                                                   std::vector<PhaseTimingReport> workflow_timings) {
  WriteAllOutputFailure f;
  f.output_name = identity.output_name;
  f.target_table = identity.target_table;
  f.load_mode = identity.load_mode;
  f.connection_source = identity.connection_source;
  f.error = support::escape_text(error.display());
  f.phase_timings = std::move(workflow_timings);
  if (const auto* ctx = error.failure_context()) {
    f.context = *ctx;
    f.output_row_count = ctx->report.output_row_count;
    f.target_row_count = ctx->report.target_row_count;
    f.validation_status = ctx->report.validation_status;
    f.batch_shaping = ctx->report.batch_shaping;
    for (const auto& t : ctx->report.phase_timings) upsert_phase_timing(f.phase_timings, t);
  } else {
    f.output_row_count = RowCountQuality::unavailable();
    f.target_row_count = RowCountQuality::unavailable();
    f.validation_status = ValidationStatus::skipped(ValidationReason::FailureBeforeValidation);
    f.batch_shaping = MssqlBatchShapingReport{PhaseStatus::not_started(ValidationReason::NotExecuted), 0, 0, 0, 0};
  }
  return f;
}

WriteAllOutputSkipped write_all_skipped_after_failure(const MssqlOutputIdentity& identity,
                                                      std::string_view failed_output_name,
                                                      std::vector<PhaseTimingReport> workflow_timings) {
  WriteAllOutputSkipped s;
  s.output_name = identity.output_name;
  s.target_table = identity.target_table;
  s.load_mode = identity.load_mode;
  s.connection_source = identity.connection_source;
  s.reason = WriteAllSkipReason{std::string(failed_output_name)};
  s.phase_timings = std::move(workflow_timings);
  for (const auto* name : {"output_stream_setup", "sql_write", "validation"}) {
    s.phase_timings.push_back(PhaseTimingReport::skipped(name, ValidationReason::PriorFailure));
  }
  return s;
}

WriteAllReport& WriteAllReport::with_phase_timings(std::vector<PhaseTimingReport> timings) & {
  phase_timings = std::move(timings);
  return *this;
}
WriteAllReport&& WriteAllReport::with_phase_timings(std::vector<PhaseTimingReport> timings) && {
  phase_timings = std::move(timings);
  return std::move(*this);
}

namespace {

struct Totals {
  std::uint64_t succeeded = 0, failed = 0, skipped = 0;
  std::uint64_t total() const { return succeeded + failed + skipped; }
  bool all_succeeded() const { return failed == 0 && skipped == 0; }
};

Totals count(const std::vector<WriteAllOutputOutcome>& outcomes) {
  Totals t;
  for (const auto& o : outcomes) {
    if (std::holds_alternative<WriteAllOutputSucceeded>(o)) ++t.succeeded;
    else if (std::holds_alternative<WriteAllOutputFailure>(o)) ++t.failed;
    else ++t.skipped;
  }
  return t;
}

void put_totals(Json& out, const Totals& t) {
  out["all_succeeded"] = t.all_succeeded();
  out["failed_count"] = t.failed;
  out["output_count"] = t.total();
  out["skipped_count"] = t.skipped;
  out["succeeded_count"] = t.succeeded;
}

// The keys an entry, a failure and a skipped object share.
template <class P>
void put_payload_keys(Json& out, const P& p) {
  out["batch_shaping"] = batch_shaping_to_json(p.batch_shaping);
  out["connection_source"] = to_string(p.connection_source);
  out["load_mode"] = to_string(p.load_mode);
  out["output_name"] = p.output_name;
  out["output_row_count"] = row_count_to_json(p.output_row_count);
  out["phase_timings"] = phase_timings_to_json(p.phase_timings);
  out["target_row_count"] = row_count_to_json(p.target_row_count);
  out["target_table"] = target_table_to_json(p.target_table);
  out["validation_status"] = status_to_json(p.validation_status);
}

}  // namespace

nlohmann::json previous_output_failed_to_json(const WriteAllSkipReason& reason) {
  Json out = Json::object();
  out["failed_output_name"] = reason.failed_output_name;
  out["kind"] = "previous_output_failed";
  return out;
}

nlohmann::json write_all_failure_to_json(const WriteAllOutputFailure& f) {
  Json out = Json::object();
  put_payload_keys(out, f);
  out["context"] = f.context ? write_failure_context_to_json(*f.context) : Json(nullptr);
  out["error"] = f.error;
  return out;
}

nlohmann::json write_all_skipped_to_json(const WriteAllOutputSkipped& s) {
  Json out = Json::object();
  put_payload_keys(out, s);
  out["reason"] = previous_output_failed_to_json(s.reason);
  return out;
}

nlohmann::json write_all_output_to_json(const WriteAllOutputOutcome& outcome) {
  Json out = Json::object();
  if (const auto* s = std::get_if<WriteAllOutputSucceeded>(&outcome)) {
    const auto& r = s->report;
    out["batch_shaping"] = batch_shaping_to_json(r.batch_shaping);
    out["connection_source"] = to_string(r.connection_source);
    out["kind"] = "succeeded";
    out["load_mode"] = to_string(r.load_mode);
    out["output_name"] = r.output_name;
    out["output_row_count"] = row_count_to_json(r.output_row_count);
    out["phase_timings"] = phase_timings_to_json(r.phase_timings);
    out["report"] = write_report_to_json(r);
    out["target_row_count"] = row_count_to_json(r.target_row_count);
    out["target_table"] = target_table_to_json(r.target_table);
    out["validation_status"] = status_to_json(r.validation_status);
  } else if (const auto* f = std::get_if<WriteAllOutputFailure>(&outcome)) {
    put_payload_keys(out, *f);
    out["failure"] = write_all_failure_to_json(*f);
    out["kind"] = "failure";
  } else {
    const auto& k = std::get<WriteAllOutputSkipped>(outcome);
    put_payload_keys(out, k);
    out["kind"] = "skipped";
    out["skipped"] = write_all_skipped_to_json(k);
  }
  return out;
}

nlohmann::json write_all_outcomes_to_json(const std::vector<WriteAllOutputOutcome>& outcomes) {
  Json out = Json::object();
  put_totals(out, count(outcomes));
  Json list = Json::array();
  for (const auto& o : outcomes) list.push_back(write_all_output_to_json(o));
  out["outputs"] = std::move(list);
  return out;
}

nlohmann::json write_all_workflow_to_json(const WriteAllReport& report) {
  return write_all_outcomes_to_json(report.outputs);
}

nlohmann::json cache_alias_to_json(const CacheAliasEntry& a) {
  Json out = Json::object();
  out["alias"] = a.alias;
  Json idx = Json::array();
  for (const auto i : a.output_indexes) idx.push_back(i);
  out["output_indexes"] = std::move(idx);
  out["status"] = to_string(a.status);
  out["table_id"] = a.table_id;
  return out;
}

nlohmann::json cache_skipped_candidate_to_json(const SkippedCacheCandidate& c) {
  Json reason = Json::object();
  reason["kind"] = c.reason.kind_string();
  if (c.reason.kind() == CacheSkipReason::Kind::NotShared) reason["output_count"] = c.reason.output_count();
  if (c.reason.kind() == CacheSkipReason::Kind::CoveredByDeeperSharedAlias) {
    reason["selected_table_id"] = c.reason.selected_table_id();
  }
  Json out = Json::object();
  out["alias"] = c.alias;
  out["reason"] = std::move(reason);
  out["table_id"] = c.table_id;
  return out;
}

nlohmann::json cache_plan_to_json(const CachePlanReport& cache) {
  Json out = Json::object();
  Json aliases = Json::array();
  Json skipped = Json::array();
  switch (cache.kind) {
    case CachePlanReport::Kind::Disabled:
      out["kind"] = "disabled";
      out["reason"] = nullptr;
      break;
    case CachePlanReport::Kind::NoCache:
      out["kind"] = "no_cache";
      out["reason"] = cache.reason ? Json(to_string(*cache.reason)) : Json(nullptr);
      for (const auto& c : cache.skipped_candidates) skipped.push_back(cache_skipped_candidate_to_json(c));
      break;
    case CachePlanReport::Kind::CacheAliases:
      out["kind"] = "cache_aliases";
      out["reason"] = nullptr;
      for (const auto& a : cache.aliases) aliases.push_back(cache_alias_to_json(a));
      for (const auto& c : cache.skipped_candidates) skipped.push_back(cache_skipped_candidate_to_json(c));
      break;
  }
  out["aliases"] = std::move(aliases);
  out["skipped_candidates"] = std::move(skipped);
  return out;
}

nlohmann::json write_all_report_to_json(const WriteAllReport& report) {
  Json out = Json::object();
  put_totals(out, count(report.outputs));
  out["cache"] = cache_plan_to_json(report.cache);
  out["phase_timings"] = phase_timings_to_json(report.phase_timings);
  Json sources = Json::array();
  for (const auto& s : report.sources) sources.push_back(source_report_to_json(s));
  out["sources"] = std::move(sources);
  out["workflow"] = write_all_workflow_to_json(report);
  return out;
}

}  // namespace quorvel::report
