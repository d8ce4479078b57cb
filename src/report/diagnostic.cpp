/*
 * Puts writer findings into words for an error's cause chain. Once a batch's place in the output
 * is known, locate_in_output adds it to the findings, and diagnostic_line then prefers that place
 * over the bare batch row.
 */
#include "report/diagnostic.hpp"

#include <format>

namespace quorvel::report {

std::string diagnostic_line(const Diagnostic& d) {
  std::string out(to_string(d.code));
  if (d.field) out += std::format(" in column `{}` (field {})", d.field->name, d.field->index);
  if (d.row && d.position) {
    out += std::format(", row {} of the output (row {} of batch {})", d.position->output_row, *d.row, d.position->batch);
  } else if (d.row) {
    out += std::format(", row {}", *d.row);
  }
  out += ": ";
  out += d.message;
  return out;
}

void locate_in_output(std::span<Diagnostic> diagnostics, std::uint64_t batch, std::uint64_t first_output_row) {
  for (auto& d : diagnostics) {
    // With 249856 rows before batch 122, row 145 becomes output row 250001. Findings about a whole
    // column have no row and stay unlocated.
    if (d.row) d.position = OutputPosition{batch, first_output_row + *d.row};
  }
}

std::vector<std::string> diagnostic_lines(std::span<const Diagnostic> diagnostics, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < diagnostics.size() && i < limit; ++i) out.push_back(diagnostic_line(diagnostics[i]));
  // The size check also keeps the unsigned subtraction from wrapping: 103 findings at limit 100
  // give 100 lines and "and 3 more".
  if (diagnostics.size() > limit) out.push_back(std::format("and {} more diagnostic(s)", diagnostics.size() - limit));
  return out;
}

}  // namespace quorvel::report
