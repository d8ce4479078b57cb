#pragma once
// Findings about the data being moved. The record is the report layer's own `Diagnostic`, so a
// finding travels into write reports unchanged; this header adds the operations the writer needs.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "report/diagnostic.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::arrow_mssql {

using DiagnosticSeverity = report::DiagnosticSeverity;
using DiagnosticCode = report::DiagnosticCode;
using FieldRef = report::DiagnosticField;
using Diagnostic = report::Diagnostic;
using DiagnosticSet = report::DiagnosticSet;

// An `Error` finding with the code and message; field and row left absent.
Diagnostic error_diagnostic(DiagnosticCode code, std::string message);

// Sets (replaces) the finding's column.
Diagnostic with_field(Diagnostic diagnostic, FieldRef field);

void push(DiagnosticSet& set, Diagnostic diagnostic);
bool has_errors(std::span<const Diagnostic> diagnostics) noexcept;
inline bool has_errors(const DiagnosticSet& set) noexcept { return has_errors(set.diagnostics); }

// Gives every finding of the list the column (index, name), in place.
void attach_field_to_diagnostics(std::span<Diagnostic> diagnostics, std::size_t field_index, std::string_view name);

// Adds `name` to a comma-separated list unless an item equals it byte for byte.
void push_unique_name(std::string& list, std::string_view name);

// "SchemaMismatch" (telemetry, debug) and "schema_mismatch" (reports).
std::string_view code_text(DiagnosticCode code) noexcept;
std::string_view code_report_name(DiagnosticCode code) noexcept;
std::string_view severity_debug(DiagnosticSeverity severity) noexcept;

// Debug forms: Diagnostic { severity: Error, code: ..., message: "...", field: Some(FieldRef { index: 0, name: "a" }), row: None }
std::string debug_text(const FieldRef& field);
std::string debug_text(const Diagnostic& diagnostic);
std::string debug_text(const DiagnosticSet& set);

// Codes of the findings in order, joined by "," (repeats kept).
std::string joined_codes(std::span<const Diagnostic> diagnostics);

}  // namespace quorvel::arrow_mssql
