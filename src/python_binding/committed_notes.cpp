#include "python_binding/committed_notes.hpp"

#include <format>

namespace quorvel::python_binding {

namespace {

std::string note(std::string_view output, const std::optional<std::string>& schema, std::string_view table,
                 std::uint64_t rows) {
  const std::string target = schema ? std::format("{}.{}", *schema, table) : std::string(table);
  return std::format("output '{}' was committed before the interrupt: {} rows written to {}", output, rows, target);
}

std::string note(const report::MssqlWriteReport& report) {
  return note(report.output_name, report.target_table.schema, report.target_table.table, report.stats.rows_written);
}

// An append whose load finished has committed its rows, whatever fails after (its validation).
bool committed_before_failing(report::MssqlWritePhase phase, report::LoadMode mode) {
  return mode == report::LoadMode::AppendExisting && phase == report::MssqlWritePhase::Validation;
}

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
  if (kind == "succeeded") {
    rows = rows_written_of(outcome.value("report", nlohmann::json()));
  } else if (kind == "failure") {
    const auto context = outcome.value("context", nlohmann::json());
    if (!context.is_object() || context.value("phase", "") != report::to_string(report::MssqlWritePhase::Validation) ||
        outcome.value("load_mode", "") != report::to_string(report::LoadMode::AppendExisting)) {
      return std::nullopt;
    }
    rows = rows_written_of(context.value("report", nlohmann::json()));
  } else {
    return std::nullopt;
  }
  const auto target = outcome.value("target_table", nlohmann::json::object());
  std::optional<std::string> schema;
  if (target.contains("schema") && target["schema"].is_string()) schema = target["schema"].get<std::string>();
  return note(outcome.value("output_name", ""), schema, target.value("table", ""), rows);
}

}  // namespace

std::vector<std::string> committed_notes(const std::expected<report::MssqlWriteReport, report::CoreError>& result) {
  if (result) return {note(*result)};
  const auto* context = result.error().failure_context();
  if (context == nullptr || !committed_before_failing(context->phase, context->report.load_mode)) return {};
  return {note(context->report)};
}

std::vector<std::string> committed_notes(const std::expected<report::WriteAllReport, report::CoreError>& result) {
  std::vector<std::string> notes;
  if (result) {
    for (const auto& outcome : result->outputs) {
      if (const auto* done = std::get_if<report::WriteAllOutputSucceeded>(&outcome)) notes.push_back(note(done->report));
    }
    return notes;
  }
  const auto context = result.error().context_json();
  if (!context || !context->is_object()) return notes;
  const auto outputs = context->find("outputs");
  if (outputs == context->end() || !outputs->is_array()) return notes;
  for (const auto& outcome : *outputs) {
    if (auto text = note_of_outcome(outcome)) notes.push_back(std::move(*text));
  }
  return notes;
}

}  // namespace quorvel::python_binding
