/*
 * Assembles the record of one SQL Server write, from separate identity and progress halves, and
 * renders it as one-line debug text or as JSON. A failed write wraps the same record in a failure
 * context, which adds the phase, diagnostics and cleanup error. The chained setters come in pairs:
 * the lvalue form edits in place, the rvalue form does the same work on a temporary and passes it
 * on. Free text from diagnostics and cleanup errors is redacted and escaped when it is stored, so
 * both renderings read the cleaned form. The debug and JSON paths list their fields separately, so
 * a new report field needs an entry in each.
 */
#include "report/sql_server/write.hpp"

#include <format>

#include "report/json.hpp"
#include "support/redaction.hpp"

namespace quorvel::report {
namespace {

// Rust-style quoted text for debug renderings.
std::string dquote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // The backslash is escaped as well as the quote, so an embedded quote cannot be mistaken for
    // the closing one: a"b\c becomes "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Mirrors Rust's Option rendering: a set value gives Some("dbo"), an unset one None. A set but
// empty string still shows as Some(""), so the two cases stay distinct.
std::string optional_text_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + dquote(*s) + ")" : "None";
}

// The kind serves as the index into kNames, so the names must stay in the order of
// PhaseStatus::Kind. The reason is added just when present: skipped(NotExecuted) gives Skipped {
// reason: NotExecuted }, completed() gives plain Completed. The doubled braces in the format
// string print as single ones.
std::string status_debug(const PhaseStatus& s) {
  static constexpr std::string_view kNames[] = {"Completed", "Failed", "Skipped", "NotStarted", "Unavailable"};
  std::string out(kNames[static_cast<int>(s.kind())]);
  if (s.reason()) out += std::format(" {{ reason: {} }}", debug_name(*s.reason()));
  return out;
}

// Same scheme as the PhaseStatus overload, but with its own name list, ordered as
// ValidationStatus::Kind. The two enums number their kinds differently (Failed is 1 there and 2
// here), so the lists cannot be shared.
std::string status_debug(const ValidationStatus& s) {
  static constexpr std::string_view kNames[] = {"Disabled", "Passed", "Failed", "Skipped", "Unavailable",
                                                "RequiredButFailed"};
  std::string out(kNames[static_cast<int>(s.kind())]);
  if (s.reason()) out += std::format(" {{ reason: {} }}", debug_name(*s.reason()));
  return out;
}

// exact(42) renders as Exact(42). An unavailable count renders as the bare word, because count()
// is empty for that kind; a known count of zero still shows as Exact(0).
std::string row_count_debug(const RowCountQuality& r) {
  static constexpr std::string_view kNames[] = {"Exact", "Estimated", "Partial", "Unavailable"};
  std::string out(kNames[static_cast<int>(r.kind())]);
  if (r.count()) out += std::format("({})", *r.count());
  return out;
}

std::string timings_debug(const std::vector<PhaseTimingReport>& timings) {
  std::string out = "[";
  for (std::size_t i = 0; i < timings.size(); ++i) {
    const auto& t = timings[i];
    // The separator goes before every element but the first, so an empty list renders as [] and no
    // comma trails.
    if (i) out += ", ";
    out += std::format("PhaseTimingReport {{ phase_name: {}, status: {}, elapsed_micros: {} }}", dquote(t.phase_name),
                       status_debug(t.status),
                       t.elapsed_micros ? std::format("Some({})", *t.elapsed_micros) : std::string("None"));
  }
  return out + "]";
}

std::string report_debug(const MssqlWriteReport& r) {
  const auto& b = r.batch_shaping;
  // Placeholders are filled by position, and many neighbouring arguments share a type, so swapping
  // two of them still compiles and mislabels the values. Add a field at the same place in the text
  // and in the argument list. The output schema is reduced to its field count, and the connection
  // uses the single-line layout because alternate defaults to false.
  return std::format(
      "MssqlWriteReport {{ output_name: {}, target_table: MssqlTargetTable {{ schema: {}, table: {} }}, load_mode: {}, "
      "connection_source: {}, connection: {}, output_schema: [{} field(s)], output_row_count: {}, "
      "target_row_count_before_write: {}, target_row_count: {}, validation_status: {}, batch_shaping: "
      "MssqlBatchShapingReport {{ status: {}, input_batches: {}, input_rows: {}, output_batches: {}, output_rows: {} }}, "
      "phase_timings: {}, stats: MssqlWriteStats {{ output_name: {}, rows_written: {}, batches_written: {}, "
      "elapsed_ms: {} }}, partial_write_possible: {}, cleanup: {} }}",
      dquote(r.output_name), optional_text_debug(r.target_table.schema), dquote(r.target_table.table),
      debug_name(r.load_mode), debug_name(r.connection_source), debug_string(r.connection), r.output_schema.size(),
      row_count_debug(r.output_row_count), row_count_debug(r.target_row_count_before_write),
      row_count_debug(r.target_row_count), status_debug(r.validation_status), status_debug(b.status), b.input_batches,
      b.input_rows, b.output_batches, b.output_rows, timings_debug(r.phase_timings), dquote(r.stats.output_name),
      r.stats.rows_written, r.stats.batches_written, r.stats.elapsed_ms, r.partial_write_possible,
      debug_name(r.cleanup));
}

// Moves the report's own entries behind the incoming ones, then adopts that vector. With own [C]
// and timings [A, B] the result is [A, B, C]; the order within each list is kept.
void prepend(std::vector<PhaseTimingReport>& own, std::vector<PhaseTimingReport> timings) {
  timings.insert(timings.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  own = std::move(timings);
}

void append(std::vector<PhaseTimingReport>& own, std::vector<PhaseTimingReport> timings) {
  own.insert(own.end(), std::make_move_iterator(timings.begin()), std::make_move_iterator(timings.end()));
}

// Outgoing error texts lose credential values before they are escaped.
std::string clean_text(std::string_view text) { return support::escape_text(support::redact_secrets(text)); }

}  // namespace

// Both layouts are written out by hand and must change together. The alternate one follows Rust's
// pretty form, with four spaces per level and a trailing comma after each item.
std::string debug_string(const MssqlConnectionSummary& summary, bool alternate) {
  if (!summary.display_label) {
    return alternate ? "MssqlConnectionSummary {\n    display_label: None,\n}"
                     : "MssqlConnectionSummary { display_label: None }";
  }
  // Redaction comes first so that it sees the label as it was given, not an escaped form. Quoting
  // comes last, so backslashes left by the escaping are themselves doubled.
  const std::string label = dquote(support::escape_text(support::redact_secrets(*summary.display_label)));
  if (alternate) return "MssqlConnectionSummary {\n    display_label: Some(\n        " + label + ",\n    ),\n}";
  return "MssqlConnectionSummary { display_label: Some(" + label + ") }";
}

std::string debug_string(const MssqlWriteFailureContext& c) {
  std::string diags = "[";
  for (std::size_t i = 0; i < c.diagnostics.size(); ++i) {
    const auto& d = c.diagnostics[i];
    if (i) diags += ", ";
    diags += std::format("MssqlWriteDiagnostic {{ severity: {}, code: {}, message: {}, field: {}, row: {} }}",
                         debug_name(d.severity), debug_name(d.code), dquote(d.message),
                         d.field ? std::format("Some(MssqlWriteDiagnosticField {{ index: {}, name: {} }})",
                                               d.field->index, dquote(d.field->name))
                                 : std::string("None"),
                         d.row ? std::format("Some({})", *d.row) : std::string("None"));
  }
  diags += "]";
  // Redaction runs over the whole finished text, so values that never went through clean_text,
  // such as table and field names, pass through it too.
  return support::redact_secrets(
      std::format("MssqlWriteFailureContext {{ phase: {}, report: {}, diagnostics: {}, cleanup_error: {} }}",
                  debug_name(c.phase), report_debug(c.report), diags, optional_text_debug(c.cleanup_error)));
}

// Converts a general diagnostic into the one a write failure carries. The message is cleaned here,
// once, so later rendering can use it as stored; severity, code, row and position are copied
// unchanged. The field is rebuilt in the write-specific type and stays unset when the source has
// none.
MssqlWriteDiagnostic MssqlWriteDiagnostic::from_diagnostic(const Diagnostic& d) {
  MssqlWriteDiagnostic out;
  out.severity = d.severity;
  out.code = d.code;
  out.message = clean_text(d.message);
  if (d.field) out.field = MssqlWriteDiagnosticField{d.field->index, d.field->name};
  out.row = d.row;
  out.position = d.position;
  return out;
}

MssqlWriteReport& MssqlWriteReport::prepend_phase_timings(std::vector<PhaseTimingReport> timings) & {
  prepend(phase_timings, std::move(timings));
  return *this;
}
// Returns a reference to this same object, not a new one. When called on a temporary, the result
// must be moved into a value before the full expression ends, or the reference dangles. The other
// rvalue overloads work the same way.
MssqlWriteReport&& MssqlWriteReport::prepend_phase_timings(std::vector<PhaseTimingReport> timings) && {
  prepend(phase_timings, std::move(timings));
  return std::move(*this);
}
MssqlWriteReport& MssqlWriteReport::append_phase_timings(std::vector<PhaseTimingReport> timings) & {
  append(phase_timings, std::move(timings));
  return *this;
}
MssqlWriteReport&& MssqlWriteReport::append_phase_timings(std::vector<PhaseTimingReport> timings) && {
  append(phase_timings, std::move(timings));
  return std::move(*this);
}
MssqlWriteReport& MssqlWriteReport::with_row_counts(RowCountQuality before, RowCountQuality after,
                                                    ValidationStatus status, PhaseTimingReport timing) & {
  // Sets the one value that with_validation leaves alone, then lets it store the rest, so the
  // after count, status and timing are handled in one place.
  target_row_count_before_write = before;
  return with_validation(after, status, std::move(timing));
}
MssqlWriteReport&& MssqlWriteReport::with_row_counts(RowCountQuality before, RowCountQuality after,
                                                     ValidationStatus status, PhaseTimingReport timing) && {
  // Inside an rvalue member function *this is still an lvalue, so this picks the & overload and
  // does not call itself.
  with_row_counts(before, after, status, std::move(timing));
  return std::move(*this);
}
// Records the after count and the validation outcome together with the timing of that step. The
// before count stays as it was, which suits callers that have nothing new to say about it.
MssqlWriteReport& MssqlWriteReport::with_validation(RowCountQuality after, ValidationStatus status,
                                                    PhaseTimingReport timing) & {
  target_row_count = after;
  validation_status = status;
  upsert_phase_timing(phase_timings, std::move(timing));
  return *this;
}
MssqlWriteReport&& MssqlWriteReport::with_validation(RowCountQuality after, ValidationStatus status,
                                                     PhaseTimingReport timing) && {
  with_validation(after, status, std::move(timing));
  return std::move(*this);
}

// Joins what was known from the plan with what the writer measured. Both arguments are taken by
// value so that their strings and vectors can be moved into the report.
MssqlWriteReport new_write_report(WriteReportIdentity identity, MssqlWriteProgress progress) {
  MssqlWriteReport r;
  // Copied rather than moved, because the same name is moved into the stats further down. Moving
  // it here would leave the stats with an unspecified name.
  r.output_name = identity.output_name;
  r.target_table = std::move(identity.target_table);
  r.load_mode = identity.load_mode;
  r.connection_source = identity.connection_source;
  r.connection = MssqlConnectionSummary{std::move(identity.display_label)};
  r.output_schema = std::move(identity.output_fields);
  r.output_row_count = progress.output_row_count;
  r.target_row_count_before_write = progress.target_row_count_before_write;
  r.target_row_count = progress.target_row_count;
  r.validation_status = progress.validation_status;
  r.batch_shaping = progress.batch_shaping;
  r.phase_timings = std::move(progress.phase_timings);
  // Aggregate initialization follows the member order of MssqlWriteStats. The three numbers have
  // the same type, so a changed order would compile and mix them up.
  r.stats = MssqlWriteStats{std::move(identity.output_name), progress.rows_written, progress.batches_written,
                            progress.elapsed_ms};
  r.partial_write_possible = progress.partial_write_possible;
  r.cleanup = progress.cleanup;
  return r;
}

MssqlWriteFailureContext& MssqlWriteFailureContext::with_cleanup_error(std::string_view text) & {
  // The text is cleaned before it is stored, and a second call replaces the first. The rvalue
  // overload repeats this line instead of delegating, so a change belongs in both.
  cleanup_error = clean_text(text);
  return *this;
}
MssqlWriteFailureContext&& MssqlWriteFailureContext::with_cleanup_error(std::string_view text) && {
  cleanup_error = clean_text(text);
  return std::move(*this);
}
MssqlWriteFailureContext& MssqlWriteFailureContext::append_phase_timings(std::vector<PhaseTimingReport> timings) & {
  // The context has no timing list of its own; late timings go into the report it carries, and so
  // appear in both places where the JSON shows them.
  report.append_phase_timings(std::move(timings));
  return *this;
}
MssqlWriteFailureContext&& MssqlWriteFailureContext::append_phase_timings(std::vector<PhaseTimingReport> timings) && {
  report.append_phase_timings(std::move(timings));
  return std::move(*this);
}

namespace {
// The keys a failure context shares with the write report.
void put_shared_report_keys(Json& out, const MssqlWriteReport& r) {
  // Every key written here ends up both in a standalone report and at the top level of a failure
  // context, so adding or renaming one changes both formats.
  out["batch_shaping"] = batch_shaping_to_json(r.batch_shaping);
  out["cleanup"] = to_string(r.cleanup);
  Json connection = Json::object();
  connection["display_label"] = optional_to_json(r.connection.display_label);
  out["connection"] = std::move(connection);
  out["connection_source"] = to_string(r.connection_source);
  out["load_mode"] = to_string(r.load_mode);
  out["output_name"] = r.output_name;
  out["output_row_count"] = row_count_to_json(r.output_row_count);
  out["partial_write_possible"] = r.partial_write_possible;
  out["phase_timings"] = phase_timings_to_json(r.phase_timings);
  out["target_row_count"] = row_count_to_json(r.target_row_count);
  // Carries the same value as target_row_count under a second name that pairs with the before key.
  // Both must come from the same member to agree.
  out["target_row_count_after_write"] = row_count_to_json(r.target_row_count);
  out["target_row_count_before_write"] = row_count_to_json(r.target_row_count_before_write);
  out["target_table"] = target_table_to_json(r.target_table);
  out["validation_status"] = status_to_json(r.validation_status);
  out["write_stats"] = write_stats_to_json(r.stats);
}
}  // namespace

nlohmann::json write_report_to_json(const MssqlWriteReport& report) {
  Json out = Json::object();
  put_shared_report_keys(out, report);
  // Starts as an explicit array, so a report without output fields gives an empty array and not
  // null.
  Json schema = Json::array();
  for (const auto& f : report.output_schema) schema.push_back(output_field_to_json(f));
  out["output_schema"] = std::move(schema);
  out["run_mode"] = "execute";
  return out;
}

// Puts the shared report keys at the top level and also nests the complete report under "report".
// The output schema and run mode are found just in the nested copy.
nlohmann::json write_failure_context_to_json(const MssqlWriteFailureContext& context) {
  Json out = Json::object();
  put_shared_report_keys(out, context.report);
  out["cleanup_error"] = optional_to_json(context.cleanup_error);
  Json diags = Json::array();
  for (const auto& d : context.diagnostics) diags.push_back(diagnostic_to_json(d));
  out["diagnostics"] = std::move(diags);
  out["phase"] = to_string(context.phase);
  out["report"] = write_report_to_json(context.report);
  return out;
}

}  // namespace quorvel::report
