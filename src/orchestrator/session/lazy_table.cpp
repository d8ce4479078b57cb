/*
 * Stateless helpers behind table handles: a kind's label, the not-registered error and the name
 * comparison.
 */
#include "orchestrator/session/lazy_table.hpp"

#include <algorithm>

#include "support/redaction.hpp"

namespace quorvel::orchestrator::session {

std::string_view to_string(TableKind kind) noexcept {
  return kind == TableKind::DeltaSource ? "delta_source" : "derived_sql";
}

report::CoreError lazy_table_not_registered_error(std::string_view name) {
  return report::CoreError::MssqlWorkflowPlanning{"lazy table `" + support::escape_text(name) +
                                                  "` is not registered in this session"};
}

// Folds only A-Z, whatever the locale: `Orders` equals `ORDERS`, while bytes outside ASCII must
// match exactly. Names of different length are never equal.
bool names_equal(std::string_view a, std::string_view b) noexcept {
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace quorvel::orchestrator::session
