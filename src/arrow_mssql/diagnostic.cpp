/*
 * Builds, tags and prints the findings the writer reports about the data it moves. A finding
 * starts as an error without a location, can be given a column afterwards, and is collected in a
 * set that keeps push order. The debug text and the joined code list both walk that order. No
 * state is kept between calls, so each function depends only on its arguments.
 */
#include "arrow_mssql/diagnostic.hpp"

#include <algorithm>
#include <format>

#include "tds_client/tds/error.hpp"

namespace quorvel::arrow_mssql {

Diagnostic error_diagnostic(DiagnosticCode code, std::string message) {
  return Diagnostic{DiagnosticSeverity::Error, code, std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

Diagnostic with_field(Diagnostic diagnostic, FieldRef field) {
  diagnostic.field = std::move(field);
  return diagnostic;
}

void push(DiagnosticSet& set, Diagnostic diagnostic) { set.diagnostics.push_back(std::move(diagnostic)); }

bool has_errors(std::span<const Diagnostic> diagnostics) noexcept {
  return std::ranges::any_of(diagnostics, [](const Diagnostic& d) { return d.severity == DiagnosticSeverity::Error; });
}

// Overwrites a column that a finding already has, and each finding gets its own copy of the name.
void attach_field_to_diagnostics(std::span<Diagnostic> diagnostics, std::size_t field_index, std::string_view name) {
  for (auto& d : diagnostics) d.field = FieldRef{std::string(name), field_index};
}

void push_unique_name(std::string& list, std::string_view name) {
  std::string_view rest = list;
  // Compares item by item, so "id" is still added to "grid". With list "a,b" and name "b", the
  // first pass compares "a" and drops two characters, and the second matches "b" and returns.
  while (true) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == name) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!list.empty()) list += ',';
  list += name;
}

std::string_view code_text(DiagnosticCode code) noexcept { return report::debug_name(code); }
std::string_view code_report_name(DiagnosticCode code) noexcept { return report::to_string(code); }
std::string_view severity_debug(DiagnosticSeverity severity) noexcept { return report::debug_name(severity); }

std::string debug_text(const FieldRef& field) {
  return std::format("FieldRef {{ index: {}, name: {} }}", field.index, tds::debug_quote(field.name));
}

std::string debug_text(const Diagnostic& d) {
  const std::string field = d.field ? "Some(" + debug_text(*d.field) + ")" : std::string("None");
  const std::string row = d.row ? std::format("Some({})", *d.row) : std::string("None");
  return std::format("Diagnostic {{ severity: {}, code: {}, message: {}, field: {}, row: {} }}",
                     severity_debug(d.severity), code_text(d.code), tds::debug_quote(d.message), field, row);
}

std::string debug_text(const DiagnosticSet& set) {
  std::string out = "DiagnosticSet { diagnostics: [";
  for (std::size_t i = 0; i < set.diagnostics.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_text(set.diagnostics[i]);
  }
  return out + "] }";
}

std::string joined_codes(std::span<const Diagnostic> diagnostics) {
  std::string out;
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    if (i != 0) out += ',';
    out += code_text(diagnostics[i].code);
  }
  return out;
}

}  // namespace quorvel::arrow_mssql
