/*
 * Turns report records into JSON values, with small encoders nested inside larger ones: a phase
 * list calls the single-phase encoder, which calls the status encoder, which calls the reason
 * encoder. The functions share no state and only read their arguments, so they can be called in
 * any order. Absent optionals go through one of two helpers that write null, which keeps a missing
 * number distinct from zero.
 */
#include "report/json.hpp"

namespace quorvel::report {

// Both arms are built as Json so that the conditional has a single type.
Json optional_reason_to_json(std::optional<ValidationReason> reason) {
  return reason ? Json(to_string(*reason)) : Json(nullptr);
}

Json row_count_to_json(const RowCountQuality& count) {
  Json out = Json::object();
  out["kind"] = count.kind_string();
  out["value"] = optional_to_json(count.count());
  return out;
}

// Extends the plain row count object rather than building its own, so a key added there appears
// here too.
Json row_count_with_reason_to_json(const RowCountQuality& count, std::optional<ValidationReason> reason) {
  Json out = row_count_to_json(count);
  out["reason"] = optional_reason_to_json(reason);
  return out;
}

Json status_to_json(std::string_view kind, std::optional<ValidationReason> reason) {
  Json out = Json::object();
  out["kind"] = kind;
  out["reason"] = optional_reason_to_json(reason);
  return out;
}

// Both overloads reduce their status to a kind and a reason, so validation and phase statuses have
// the same JSON shape.
Json status_to_json(const ValidationStatus& status) { return status_to_json(status.kind_string(), status.reason()); }
Json status_to_json(const PhaseStatus& status) { return status_to_json(status.kind_string(), status.reason()); }

Json target_table_to_json(const MssqlTargetTable& target) {
  Json out = Json::object();
  out["schema"] = optional_to_json(target.schema);
  out["table"] = target.table;
  return out;
}

Json batch_shaping_to_json(const MssqlBatchShapingReport& shaping) {
  Json out = Json::object();
  out["input_batches"] = shaping.input_batches;
  out["input_rows"] = shaping.input_rows;
  out["output_batches"] = shaping.output_batches;
  out["output_rows"] = shaping.output_rows;
  out["status"] = status_to_json(shaping.status);
  return out;
}

Json phase_timing_to_json(const PhaseTimingReport& timing) {
  Json out = Json::object();
  out["elapsed_micros"] = optional_to_json(timing.elapsed_micros);
  out["phase_name"] = timing.phase_name;
  out["status"] = status_to_json(timing.status);
  return out;
}

Json phase_timings_to_json(const std::vector<PhaseTimingReport>& timings) {
  // Starting from an array makes an empty list come out as [], where a default Json would be null.
  // The order of the records is kept.
  Json out = Json::array();
  for (const auto& t : timings) out.push_back(phase_timing_to_json(t));
  return out;
}

Json output_field_to_json(const MssqlOutputFieldReport& field) {
  Json out = Json::object();
  out["arrow_type"] = field.arrow_type;
  out["index"] = field.index;
  out["name"] = field.name;
  out["nullable"] = field.nullable;
  return out;
}

Json write_stats_to_json(const MssqlWriteStats& stats) {
  Json out = Json::object();
  out["batches_written"] = stats.batches_written;
  out["elapsed_ms"] = stats.elapsed_ms;
  out["output_name"] = stats.output_name;
  out["rows_written"] = stats.rows_written;
  return out;
}

Json diagnostic_to_json(const MssqlWriteDiagnostic& diagnostic) {
  Json out = Json::object();
  out["code"] = to_string(diagnostic.code);
  // The index and name are nested under one key, so a diagnostic without a field gives a single
  // null.
  if (diagnostic.field) {
    Json field = Json::object();
    field["index"] = diagnostic.field->index;
    field["name"] = diagnostic.field->name;
    out["field"] = std::move(field);
  } else {
    out["field"] = nullptr;
  }
  out["message"] = diagnostic.message;
  out["row"] = optional_to_json(diagnostic.row);
  // Where a refused value lies in the whole output (zero-based), once the writer knows it.
  if (diagnostic.position) {
    out["batch"] = diagnostic.position->batch;
    out["output_row"] = diagnostic.position->output_row;
  }
  out["severity"] = to_string(diagnostic.severity);
  return out;
}

}  // namespace quorvel::report
