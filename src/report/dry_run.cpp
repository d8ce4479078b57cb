/*
 * Builds the report of a planned but unexecuted output and renders it, alone or within a
 * write_all, as JSON. A report starts from the plan summary, with its defaults already saying that
 * nothing ran; the JSON functions then only read it. The write_all rendering reuses the
 * single-output one and derives its side-effect flags and source exhaustion from the entries it
 * holds, while its status is taken as given.
 */
#include "report/dry_run.hpp"

#include "report/json.hpp"

namespace quorvel::report {

std::string_view to_string(DryRunTableKind v) noexcept {
  return v == DryRunTableKind::DeltaSource ? "delta_source" : "derived_sql";
}

std::string_view to_string(SqlIdentityStatus v) noexcept {
  switch (v) {
    case SqlIdentityStatus::Present: return "present";
    case SqlIdentityStatus::Absent: return "absent";
    case SqlIdentityStatus::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "absent";
}

MssqlOutputFieldReport output_field_report_from_plan(std::string_view arrow_name, std::uint64_t arrow_field_index,
                                                     bool arrow_nullable, std::string arrow_type) {
  // The aggregate takes the index before the name, unlike the parameter list, so the order here
  // must follow the struct's fields.
  return {arrow_field_index, std::string(arrow_name), std::move(arrow_type), arrow_nullable};
}

std::string fnv1a64_hex(std::string_view bytes) {
  // The starting value and the multiplier below are the standard 64-bit FNV constants; changing
  // either changes every reported hash.
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) {
    // Plain char may be signed. Without the cast a byte such as 0xC3 would be sign-extended and
    // flip the upper 56 bits of the hash too, giving a different result by platform.
    h ^= static_cast<unsigned char>(c);
    // Unsigned overflow wraps modulo 2^64, which the algorithm relies on.
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Takes the lowest four bits first and fills from the right, so the most significant digit ends
  // up in front. Small values keep their leading zeros: 0x1F ends in "001f" and is still 16
  // characters long.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

// The text is hashed as it stands, with no normalising, so spacing and letter case take part in
// the identity.
SqlIdentityReport SqlIdentityReport::present(std::string_view sql_text) {
  return {fnv1a64_hex(sql_text), SqlIdentityStatus::Present, std::nullopt};
}

std::string_view DryRunOutputStatus::kind_string() const noexcept {
  switch (kind_) {
    case Kind::Planned: return "planned";
    case Kind::Succeeded: return "succeeded";
    case Kind::Failed: return "failed";
    case Kind::Skipped: return "skipped";
    case Kind::DryRunPlanned: return "dry_run_planned";
    case Kind::ValidationFailed: return "validation_failed";
  }
  return "planned";
}

std::string_view DryRunWriteAllStatus::kind_string() const noexcept {
  switch (kind_) {
    case Kind::Success: return "success";
    case Kind::PartialSuccess: return "partial_success";
    case Kind::Failure: return "failure";
    case Kind::Skipped: return "skipped";
    case Kind::NoOp: return "no_op";
  }
  return "success";
}

DryRunOutputReport new_dry_run_output_report(DryRunPlanSummary plan, SqlIdentityReport sql_identity,
                                             SourceUsageStatus source_usage_status,
                                             std::vector<std::string> used_source_names,
                                             std::vector<PhaseTimingReport> phase_timings) {
  DryRunOutputReport r;
  // Must come before the move on the next line, which empties the plan's field list. The report
  // keeps both copies: this one is listed as the output schema, the plan's is only counted.
  r.output_schema = plan.output_fields;
  r.plan = std::move(plan);
  r.sql_identity = std::move(sql_identity);
  r.source_usage_status = source_usage_status;
  r.used_source_names = std::move(used_source_names);
  r.phase_timings = std::move(phase_timings);
  return r;
}

// Timings already measured stay in front. Names are not checked for duplicates, so a second call
// on the same list would append the five skipped phases again.
std::vector<PhaseTimingReport> dry_run_phase_timings(std::vector<PhaseTimingReport> timings) {
  for (const auto* name : {"query_execution", "batch_shaping", "sql_write", "finalize", "validation"}) {
    timings.push_back(PhaseTimingReport::skipped(name, ValidationReason::DryRun));
  }
  return timings;
}

nlohmann::json dry_run_status_to_json(const DryRunOutputStatus& status) {
  Json out = Json::object();
  // All three keys are written for every status. Only a skipped status carries a reason and only a
  // failed validation carries a validation value.
  out["kind"] = status.kind_string();
  out["reason"] = optional_reason_to_json(status.reason());
  out["validation"] = status.validation() ? status_to_json(*status.validation()) : Json(nullptr);
  return out;
}

nlohmann::json sql_identity_to_json(const SqlIdentityReport& identity) {
  Json out = Json::object();
  out["hash"] = optional_to_json(identity.hash);
  out["reason"] = optional_reason_to_json(identity.reason);
  out["status"] = to_string(identity.status);
  return out;
}

namespace {
// Four flags of the same type are easy to swap unnoticed: callers must pass bulk, rows, contacted,
// lifecycle, which is not the order in which the report struct declares them.
Json side_effects(bool bulk, bool rows, bool contacted, bool lifecycle) {
  Json out = Json::object();
  out["bulk_writer_started"] = bulk;
  out["row_production_started"] = rows;
  out["sql_server_contacted"] = contacted;
  out["table_lifecycle_started"] = lifecycle;
  return out;
}
}  // namespace

nlohmann::json dry_run_output_report_to_json(const DryRunOutputReport& r) {
  Json out = Json::object();
  out["dry_run"] =
      side_effects(r.bulk_writer_started, r.row_production_started, r.sql_server_contacted, r.table_lifecycle_started);
  out["load_mode"] = to_string(r.plan.load_mode);
  out["output_name"] = r.plan.output_name;
  out["output_row_count"] = row_count_with_reason_to_json(r.output_row_count, r.output_row_count_reason);
  // Created explicitly as an array so that an output without fields renders as [] and not as null.
  // The same holds for the other lists below.
  Json schema = Json::array();
  for (const auto& f : r.output_schema) schema.push_back(output_field_to_json(f));
  out["output_schema"] = std::move(schema);
  out["phase_timings"] = phase_timings_to_json(r.phase_timings);
  out["run_mode"] = "dry_run";
  out["source_usage_status"] = to_string(r.source_usage_status);
  out["sql_identity"] = sql_identity_to_json(r.sql_identity);
  out["status"] = dry_run_status_to_json(r.status);
  Json table = Json::object();
  table["id"] = r.plan.table_id;
  table["kind"] = to_string(r.plan.table_kind);
  table["name"] = r.plan.table_name;
  out["table"] = std::move(table);
  Json ddl = Json::object();
  ddl["create_table_sql_present"] = r.plan.ddl_create_table_sql_present;
  out["target_ddl_plan"] = std::move(ddl);
  Json lifecycle = Json::object();
  lifecycle["create_table_sql_present"] = r.plan.lifecycle_create_table_sql_present;
  lifecycle["create_table_sql_required"] = r.plan.lifecycle_create_table_sql_required;
  lifecycle["executable_in_mvp"] = r.plan.lifecycle_executable_in_mvp;
  out["target_lifecycle_plan"] = std::move(lifecycle);
  Json schema_plan = Json::object();
  schema_plan["diagnostic_count"] = r.plan.schema_diagnostic_count;
  // Counts the plan's fields, not output_schema. The two agree as long as nobody changes one of
  // them after new_dry_run_output_report has copied it.
  schema_plan["output_field_count"] = static_cast<std::uint64_t>(r.plan.output_fields.size());
  out["target_schema_plan"] = std::move(schema_plan);
  out["target_table"] = target_table_to_json(r.plan.target_table);
  Json used = Json::array();
  for (const auto& n : r.used_source_names) used.push_back(n);
  out["used_source_names"] = std::move(used);
  out["validation_status"] = status_to_json(r.validation_status);
  return out;
}

// Flags are combined with "or": one output that contacted the server is enough to mark the whole
// run, and a run without outputs reports false for all four.
nlohmann::json dry_run_write_all_report_to_json(const DryRunWriteAllReport& r) {
  bool bulk = false, rows = false, contacted = false, lifecycle = false;
  Json outputs = Json::array();
  for (const auto& o : r.outputs) {
    bulk = bulk || o.bulk_writer_started;
    rows = rows || o.row_production_started;
    contacted = contacted || o.sql_server_contacted;
    lifecycle = lifecycle || o.table_lifecycle_started;
    outputs.push_back(dry_run_output_report_to_json(o));
  }
  bool any_used = false;
  // Starts true and is lowered by the first used source whose scan metadata was not exhausted.
  // Sources with another usage status are still listed but do not influence it.
  bool used_all_exhausted = true;
  Json sources = Json::array();
  for (const auto& s : r.sources) {
    if (s.usage_status == SourceUsageStatus::Used) {
      any_used = true;
      used_all_exhausted = used_all_exhausted && s.scan_metadata_exhausted;
    }
    sources.push_back(source_report_to_json(s));
  }
  Json out = Json::object();
  out["dry_run"] = side_effects(bulk, rows, contacted, lifecycle);
  out["output_count"] = static_cast<std::uint64_t>(r.outputs.size());
  out["outputs"] = std::move(outputs);
  out["phase_timings"] = phase_timings_to_json(r.phase_timings);
  // any_used keeps the answer false when no source was used, where "all exhausted" would hold
  // trivially. Two used sources, one exhausted and one not, also give false.
  out["query_used_source_scan_metadata_exhausted"] = any_used && used_all_exhausted;
  out["run_mode"] = "dry_run";
  out["sources"] = std::move(sources);
  // Not computed from the outputs' own statuses; whoever fills the report must set it, or it stays
  // at the default success.
  out["status"] = status_to_json(r.status.kind_string(), r.status.reason());
  return out;
}

}  // namespace quorvel::report
