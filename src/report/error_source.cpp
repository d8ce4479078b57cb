/*
 * Escapes the raw text first, then redacts secrets in the escaped result.
 */
#include "report/error_source.hpp"

#include "support/redaction.hpp"

namespace quorvel::report {

std::string outgoing_line(std::string_view raw) { return support::redact_secrets(support::escape_text(raw)); }

}  // namespace quorvel::report
