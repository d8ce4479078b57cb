#pragma once
// Directive filters: "target=level,target=level,level".
//
// A directive's target is a prefix of the event target (plain byte prefix, so "quorvel" covers
// "quorvel::tds" and "quorvel.workflow"); the longest matching target wins, a later directive with the
// same target replaces an earlier one, and a bare level applies to every target no directive names.
// An event whose target matches no directive is dropped. Levels: off, error, warn, info, debug, trace
// (any letter case).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/level.hpp"

namespace quorvel::observability {

inline constexpr std::string_view kDefaultFilter = "quorvel=info,arrow_varnix=info";

struct Directive {
  std::string target;          // empty: the bare-level directive
  std::optional<Level> level;  // nullopt: off
  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  Filter() = default;  // enables nothing

  // Parses a directive text; the error describes the faulty directive.
  static std::expected<Filter, std::string> parse(std::string_view text);

  bool enabled(std::string_view target, Level level) const noexcept;

  // The most verbose level any directive enables; nullopt when none enables anything.
  std::optional<Level> most_verbose() const noexcept;

  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
};

}  // namespace quorvel::observability
