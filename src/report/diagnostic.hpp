#pragma once
// The writer's planning and conversion findings as the reports and errors see them. The schema
// mapping layer builds `Diagnostic` values (or converts its own into them); reports copy them into
// `MssqlWriteDiagnostic` with the message escaped.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report/vocabulary.hpp"

namespace quorvel::report {

struct DiagnosticField {
  std::string name;
  std::uint64_t index = 0;
  friend bool operator==(const DiagnosticField&, const DiagnosticField&) = default;
};

// Where a finding about one value lies in the output as a whole, once the writer knows it: `row`
// counts within one batch, which a reader of the error cannot count to.
struct OutputPosition {
  std::uint64_t batch = 0;       // zero-based batch of the output
  std::uint64_t output_row = 0;  // zero-based row of the output, over all batches
  friend bool operator==(const OutputPosition&, const OutputPosition&) = default;
};

struct Diagnostic {
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  DiagnosticCode code = DiagnosticCode::SchemaMismatch;
  std::string message;
  std::optional<DiagnosticField> field;
  std::optional<std::uint64_t> row;  // zero-based row within its batch
  std::optional<OutputPosition> position = std::nullopt;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Gives every finding with a row its place in the output: the batch and the output row of the
// batch's first row.
void locate_in_output(std::span<Diagnostic> diagnostics, std::uint64_t batch, std::uint64_t first_output_row);

struct DiagnosticSet {
  std::vector<Diagnostic> diagnostics;
  friend bool operator==(const DiagnosticSet&, const DiagnosticSet&) = default;
};

// One finding as a line of an error's cause chain (raw, escaped later):
// "value_too_long in column `name` (field 2), row 17: message"; absent parts are left out. A located
// finding names its row in the output first: "..., row 250001 of the output (row 145 of batch 122): ...".
std::string diagnostic_line(const Diagnostic& diagnostic);
// The lines of a set's findings, at most `limit`, then one line counting the rest.
std::vector<std::string> diagnostic_lines(std::span<const Diagnostic> diagnostics, std::size_t limit = 100);

struct MssqlWriteDiagnosticField {
  std::uint64_t index = 0;
  std::string name;
  friend bool operator==(const MssqlWriteDiagnosticField&, const MssqlWriteDiagnosticField&) = default;
};

struct MssqlWriteDiagnostic {
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  DiagnosticCode code = DiagnosticCode::SchemaMismatch;
  std::string message;  // escaped, credential values removed
  std::optional<MssqlWriteDiagnosticField> field;
  std::optional<std::uint64_t> row;
  std::optional<OutputPosition> position = std::nullopt;

  static MssqlWriteDiagnostic from_diagnostic(const Diagnostic& diagnostic);
  friend bool operator==(const MssqlWriteDiagnostic&, const MssqlWriteDiagnostic&) = default;
};

}  // namespace quorvel::report
