/*
 * Turns an event or span into plain text and numbers for a logging bridge, working only from what
 * is passed in and keeping no state. Field texts come from FieldValue::to_text, and a message is
 * searched for before a fallback is built.
 */
#include "observability/event_text.hpp"

namespace quorvel::observability {

std::map<std::string, std::string> field_texts(const Event& event) {
  std::map<std::string, std::string> out;
  for (const auto& f : event.fields) out[std::string(f.name)] = f.value.to_text();
  return out;
}

std::string event_message(const Event& event) {
  const FieldValue* chosen = nullptr;
  for (const auto& f : event.fields) {
    if (f.name == "message") chosen = &f.value;  // the last one wins, as in field_texts
  }
  if (chosen == nullptr) {
    for (const auto& f : event.fields) {
      if (f.name == "telemetry_event") chosen = &f.value;
    }
  }
  // An empty "message" text still counts as chosen, since the test is on the pointer and not on
  // the text.
  return chosen != nullptr ? chosen->to_text() : event.location_name();
}

std::string span_scope_text(const Span& scope) {
  std::string out;
  for (const auto name : scope.scope_names()) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

int python_level_number(Level level) noexcept {
  switch (level) {
    case Level::Trace:
    case Level::Debug: return 10;
    case Level::Info: return 20;
    case Level::Warn: return 30;
    case Level::Error: return 40;
  }
  return 20;
}

}  // namespace quorvel::observability
