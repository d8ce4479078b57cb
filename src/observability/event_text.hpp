#pragma once
// Text forms of an event for a forwarding subscriber (the Python logging bridge): the field texts by
// name, the message, the span scope and the Python level number.
#include <map>
#include <string>

#include "observability/log.hpp"

namespace quorvel::observability {

// Field name -> text, sorted bytewise by name; a later field with the same name replaces an earlier.
std::map<std::string, std::string> field_texts(const Event& event);

// The "message" field's text, else the "telemetry_event" field's text, else "event <file>:<line>".
std::string event_message(const Event& event);

// Names of the scope's spans from the outermost to the innermost, joined by ","; empty without spans.
std::string span_scope_text(const Span& scope);

// Python logging level numbers: TRACE and DEBUG 10, INFO 20, WARN 30, ERROR 40.
int python_level_number(Level level) noexcept;

}  // namespace quorvel::observability
