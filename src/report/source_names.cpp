/*
 * Decides whether source names are acceptable and whether two of them count as the same. One ASCII
 * case fold underlies everything: the keyword test compares through it, and the duplicate test
 * stores folded copies in a set. A list is checked name by name, and the first failure ends the
 * check and is returned.
 */
#include "report/source_names.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace quorvel::report {
namespace {

// Entries are lower case, though the comparison folds both sides. The array size must equal the
// number of entries: a larger size would leave empty views at the end, and those match an empty
// name.
constexpr std::array<std::string_view, 78> kReserved = {
    "all",       "alter",      "analyze",  "and",         "anti",     "as",        "asof",     "by",
    "case",      "connect",    "cross",    "delete",      "distinct", "distribute", "drop",    "else",
    "end",       "except",     "exists",   "explain",     "false",    "fetch",     "for",      "format",
    "from",      "full",       "global",   "group",       "having",   "in",        "inner",    "insert",
    "intersect", "into",       "is",       "join",        "lateral",  "left",      "like",     "limit",
    "minus",     "natural",    "not",      "null",        "offset",   "on",        "open",     "or",
    "order",     "outer",      "partition", "pivot",      "prewhere", "qualify",   "returning", "right",
    "sample",    "select",     "semi",     "set",         "settings", "sort",      "start",    "table",
    "tablesample", "then",     "top",      "true",        "union",    "unpivot",   "update",   "using",
    "values",    "view",       "when",     "where",       "window",   "with",
};

// Works on byte ranges instead of the C library's functions, so the locale has no influence and
// bytes outside A to Z pass through.
constexpr char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The reasons passed in this file are string literals, so the view stays valid for as long as an
// error may hold it.
CoreError invalid(std::string_view name, std::string_view reason) {
  return CoreError::InvalidSourceName{std::string(name), reason};
}

}  // namespace

bool names_equal(std::string_view a, std::string_view b) noexcept {
  // The size test must come first, because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// Two names have equal folded forms exactly when names_equal holds for them, which lets a hash set
// stand in for pairwise comparison.
std::string fold_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out) c = fold(c);
  return out;
}

bool is_reserved_source_keyword(std::string_view name) noexcept {
  return std::ranges::any_of(kReserved, [&](std::string_view k) { return names_equal(k, name); });
}

std::expected<void, CoreError> validate_source_name(std::string_view name) {
  // Must precede the other tests, since front() and begin() + 1 need at least one character.
  if (name.empty()) return std::unexpected(invalid(name, "source names must not be empty"));
  if (!ascii_letter(name.front()) && name.front() != '_') {
    return std::unexpected(invalid(name, "source names must start with an ASCII letter or underscore"));
  }
  if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; })) {
    return std::unexpected(invalid(name, "source names may contain only ASCII letters, digits, and underscores"));
  }
  // Only whole names count: "Select" passes the character tests and is refused here, while
  // "selects" is accepted.
  if (is_reserved_source_keyword(name)) return std::unexpected(invalid(name, "source names must not be SQL keywords"));
  return {};
}

// An empty list is valid. For "a", "1b", "A" the result is the invalid "1b", because the loop
// stops before it reaches the duplicate.
std::expected<void, CoreError> validate_source_names(std::span<const std::string> names) {
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    if (auto ok = validate_source_name(name); !ok) return ok;
    // Insertion fails when the folded form is already present. With "Orders" then "orders", the
    // error carries "orders", the later name in its own spelling.
    if (!seen.insert(fold_name(name)).second) return std::unexpected(CoreError(CoreError::DuplicateSourceName{name}));
  }
  return {};
}

}  // namespace quorvel::report
