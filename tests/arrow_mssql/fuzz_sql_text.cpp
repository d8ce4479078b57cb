// Names and timezone texts from outside: quoting is reversible and keeps every bracketed name one
// token, literals keep every quote doubled, and timezone parsing never crashes or yields an offset
// beyond what datetimeoffset holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <arrow/type.h>

#include "arrow_mssql/connection.hpp"
#include "arrow_mssql/write/temporal.hpp"

namespace am = quorvel::arrow_mssql;

namespace {

// Reads one bracketed identifier from the start of `s`; returns the name and the bytes consumed.
std::pair<std::string, std::size_t> unquote(const std::string& s) {
  if (s.empty() || s[0] != '[') std::abort();
  std::string name;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ']') {
      if (i + 1 < s.size() && s[i + 1] == ']') {
        name += ']';
        ++i;
        continue;
      }
      return {name, i + 1};
    }
    name += s[i];
  }
  std::abort();  // unterminated
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = am::quote_identifier(text);
  const auto [name, used] = unquote(quoted);
  if (name != text || used != quoted.size()) std::abort();

  const std::string literal = am::quote_nvarchar_literal(text);
  if (literal.size() < 3 || literal.substr(0, 2) != "N'" || literal.back() != '\'') std::abort();
  const std::string body = literal.substr(2, literal.size() - 3);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\'') {
      if (i + 1 >= body.size() || body[i + 1] != '\'') std::abort();
      ++i;
    }
  }
  (void)am::validate_identifier(text);

  static const auto column = am::ColumnMapping{"t", arrow::int64(), 0, true, "t", am::PlannedSqlServerType::datetimeoffset(7), true};
  if (auto tz = am::parse_arrow_timezone(text, am::CellSite{column, 0}); tz && tz->is_fixed()) {
    const auto minutes = std::get<std::int16_t>(tz->zone);
    if (minutes < -840 || minutes > 840) std::abort();
  }
  return 0;
}
