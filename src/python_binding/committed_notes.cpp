/*
 * Turns the result of a stopped write into sentences naming the outputs whose rows are, or may be,
 * in the server. A finished result is read from its typed report. A failed one is read from its
 * failure context, which is a typed object for a single write and JSON for a write_all. Both
 * failure paths go through left_behind to decide between no note, a firm one and a hedged one, and
 * the wording comes from note and maybe_note.
 */
#include "python_binding/committed_notes.hpp"

#include <format>

namespace quorvel::python_binding {

namespace {

std::string note(std::string_view output, const std::optional<std::string>& schema, std::string_view table,
                 std::uint64_t rows) {
  // Schema "dbo" and table "t" give "dbo.t"; with no schema the table name stands alone.
  const std::string target = schema ? std::format("{}.{}", *schema, table) : std::string(table);
  return std::format("output '{}' was committed before the interrupt: {} rows written to {}", output, rows, target);
}

std::string note(const report::MssqlWriteReport& report) {
  return note(report.output_name, report.target_table.schema, report.target_table.table, report.stats.rows_written);
}

std::string maybe_note(std::string_view output, const std::optional<std::string>& schema, std::string_view table,
                       std::uint64_t rows) {
  const std::string target = schema ? std::format("{}.{}", *schema, table) : std::string(table);
  return std::format(
      "output '{}' may have been committed before the interrupt: {} rows sent to {}, and the server's reply did not "
      "come",
      output, rows, target);
}

// What an append that failed had left behind, by its load mode and phase (their report names, which
// both the report and its JSON hold): its rows are committed when the load finished (only its
// validation failed); they may be when the whole load had gone out and the interrupt cut the wait for
// the server's reply short. Either way running it again could load them twice.
enum class Left : std::uint8_t { Nothing, Committed, MaybeCommitted };

// Takes names instead of enum values so that the typed path and the JSON path share one decision.
// An append that failed in Finalize gives MaybeCommitted when partial_write_possible is true and
// Nothing when it is false; in Validation the flag is not looked at.
Left left_behind(std::string_view load_mode, std::string_view phase, bool partial_write_possible) {
  if (load_mode != report::to_string(report::LoadMode::AppendExisting)) return Left::Nothing;
  if (phase == report::to_string(report::MssqlWritePhase::Validation)) return Left::Committed;
  if (phase == report::to_string(report::MssqlWritePhase::Finalize) && partial_write_possible) {
    return Left::MaybeCommitted;
  }
  return Left::Nothing;
}

// Gives 0 when the report or its write_stats is missing or not an object. The checks come first
// because value() throws on JSON that is not an object.
std::uint64_t rows_written_of(const nlohmann::json& report) {
  if (!report.is_object()) return 0;
  const auto stats = report.find("write_stats");
  return stats != report.end() && stats->is_object() ? stats->value("rows_written", std::uint64_t{0}) : 0;
}

// An outcome of a failed write_all's context, as its JSON has it.
std::optional<std::string> note_of_outcome(const nlohmann::json& outcome) {
  if (!outcome.is_object()) return std::nullopt;
  const auto kind = outcome.value("kind", "");
  std::uint64_t rows = 0;
  // The succeeded branch leaves this as it is; only a failure works out its own value.
  Left left = Left::Committed;
  if (kind == "succeeded") {
    rows = rows_written_of(outcome.value("report", nlohmann::json()));
  } else if (kind == "failure") {
    const auto failure = outcome.value("failure", nlohmann::json());
    // Each level is checked before the next is read, as a missing key yields JSON null and value()
    // would throw on it.
    const auto context = failure.is_object() ? failure.value("context", nlohmann::json()) : nlohmann::json();
    if (!context.is_object()) return std::nullopt;
    const auto written = context.value("report", nlohmann::json());
    const auto phase = context.value("phase", "");
    // Without a report this is false, so a failure in Finalize that carries none gets no note.
    const bool partial = written.is_object() && written.value("partial_write_possible", false);
    left = left_behind(outcome.value("load_mode", ""), phase, partial);
    if (left == Left::Nothing) return std::nullopt;
    rows = rows_written_of(written);
  } else {
    return std::nullopt;
  }
  const auto target = outcome.value("target_table", nlohmann::json::object());
  std::optional<std::string> schema;
  // A null or missing schema leaves the optional empty, and the note then names the table alone.
  if (target.contains("schema") && target["schema"].is_string()) schema = target["schema"].get<std::string>();
  const auto output = outcome.value("output_name", "");
  const auto table = target.value("table", "");
  return left == Left::Committed ? note(output, schema, table, rows) : maybe_note(output, schema, table, rows);
}

}  // namespace

std::vector<std::string> committed_notes(const std::expected<report::MssqlWriteReport, report::CoreError>& result) {
  // The interrupt can arrive although the write itself finished, so success yields a note whatever
  // the load mode was.
  if (result) return {note(*result)};
  const auto* context = result.error().failure_context();
  if (context == nullptr) return {};
  const auto& written = context->report;
  switch (left_behind(report::to_string(written.load_mode), report::to_string(context->phase),
                      written.partial_write_possible)) {
    case Left::Nothing: return {};
    case Left::Committed: return {note(written)};
    case Left::MaybeCommitted:
      return {maybe_note(written.output_name, written.target_table.schema, written.target_table.table,
                         written.stats.rows_written)};
  }
  return {};
}

std::vector<std::string> committed_notes(const std::expected<report::WriteAllReport, report::CoreError>& result) {
  std::vector<std::string> notes;
  if (result) {
    for (const auto& outcome : result->outputs) {
      // Outcomes of any other kind are passed over, so the notes keep the order of the outputs but
      // can be fewer.
      if (const auto* done = std::get_if<report::WriteAllOutputSucceeded>(&outcome)) notes.push_back(note(done->report));
    }
    return notes;
  }
  const auto context = result.error().context_json();
  if (!context || !context->is_object()) return notes;
  const auto outputs = context->find("outputs");
  if (outputs == context->end() || !outputs->is_array()) return notes;
  for (const auto& outcome : *outputs) {
    // An outcome that left nothing behind returns no text and adds no line.
    if (auto text = note_of_outcome(outcome)) notes.push_back(std::move(*text));
  }
  return notes;
}

}  // namespace quorvel::python_binding
