// Outside texts reach the escaping and redaction functions unfiltered: they must never crash, and
// their results must keep the properties other code relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/redaction.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
bool printable_ascii(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace qs = quorvel::support;
  const auto escaped = qs::escape_text(text);
  check(printable_ascii(escaped));
  const auto uri = qs::redact_uri(text);
  check(printable_ascii(uri));
  check(uri.find('?') == std::string_view::npos && uri.find('#') == std::string_view::npos);
  const auto message = qs::redact_message(text);
  check(printable_ascii(message));
  (void)qs::redact_secrets(text);
  (void)qs::may_hold_secret(text);
  (void)qs::redact_text(text);
  return 0;
}
