/*
 * Parses comma-separated directives into a list and answers which target and level pairs pass it.
 * Filter::parse cuts the text into pieces, checks each target and level word, and stores one
 * directive per target. enabled() then searches that list for the longest prefix, and
 * most_verbose() reduces it to a single level for a cheap first check. No method here changes a
 * filter once it is parsed.
 */
#include "observability/filter.hpp"

#include <format>

namespace quorvel::observability {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only `a` to lower case, so `b` must already be lower case: "WARN" matches "warn", but
// "warn" would not match "WARN".
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// nullopt: not a level word; optional<optional<Level>>{nullopt}: "off".
std::optional<std::optional<Level>> parse_threshold(std::string_view word) {
  if (equals_ignore_case(word, "off")) return std::optional<Level>{};
  if (auto level = parse_level(word)) return std::optional<Level>{*level};
  return std::nullopt;
}

// Control characters (U+0000 among them) never name a target.
bool valid_target(std::string_view t) {
  for (const char c : t) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from counting as negative and so
    // below 0x20 where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    if (c == ' ' || c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == '"') return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view word) noexcept {
  if (equals_ignore_case(word, "trace")) return Level::Trace;
  if (equals_ignore_case(word, "debug")) return Level::Debug;
  if (equals_ignore_case(word, "info")) return Level::Info;
  if (equals_ignore_case(word, "warn")) return Level::Warn;
  if (equals_ignore_case(word, "error")) return Level::Error;
  return std::nullopt;
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t pos = 0;
  // The loop ends because the last piece sets pos to size + 1. Empty pieces are skipped, so blank
  // text gives a filter without directives, which enables nothing.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const auto piece = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    // Only the first `=` splits, so `a=b=info` gives target `a` and the word `b=info`, which is
    // rejected as a level.
    const auto eq = piece.find('=');
    Directive d;
    if (eq == std::string_view::npos) {
      const auto threshold = parse_threshold(piece);
      if (!threshold) {
        return std::unexpected(std::format(
            "directive `{}` is neither `target=level` nor a level (off, error, warn, info, debug, trace)", piece));
      }
      d.level = *threshold;
    } else {
      const auto target = trim(piece.substr(0, eq));
      const auto word = trim(piece.substr(eq + 1));
      if (target.empty()) return std::unexpected(std::format("directive `{}` has an empty target", piece));
      if (!valid_target(target)) return std::unexpected(std::format("directive `{}` has an invalid target", piece));
      const auto threshold = parse_threshold(word);
      if (!threshold) {
        return std::unexpected(std::format(
            "directive `{}` has an invalid level `{}` (expected off, error, warn, info, debug or trace)", piece, word));
      }
      d.target = std::string(target);
      d.level = *threshold;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& e) { return e.target == d.target; });
    filter.directives_.push_back(std::move(d));
  }
  return filter;
}

bool Filter::enabled(std::string_view target, Level level) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;  // the empty target matches everything
    // Two matching targets of equal length would be the same text, and parse() keeps targets
    // unique, so no tie arises. With `quorvel=info,quorvel::tds=off`, an error for `quorvel::tds`
    // picks the 12-character target and is dropped, though `quorvel` alone would pass it.
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  return level >= *best->level;
}

std::optional<Level> Filter::most_verbose() const noexcept {
  std::optional<Level> most;
  for (const auto& d : directives_) {
    // A lower number is more verbose; "off" directives have no level and are passed over.
    if (d.level && (!most || *d.level < *most)) most = d.level;
  }
  return most;
}

}  // namespace quorvel::observability
