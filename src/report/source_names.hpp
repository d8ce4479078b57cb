#pragma once
// The one name equality of a session's registries and the rules every source name and alias obeys.
// They build on CoreError alone, so they sit here, below Delta source loading, engine registration
// and the session, which all use them.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "report/core_error.hpp"

namespace quorvel::report {

// Same byte length, and equal bytes once ASCII capitals are folded; other bytes match exactly.
bool names_equal(std::string_view a, std::string_view b) noexcept;
// ASCII capitals folded to lower case; every other byte unchanged.
std::string fold_name(std::string_view name);

// One of the 78 reserved keywords (compared with names_equal).
bool is_reserved_source_keyword(std::string_view name) noexcept;

// Empty, first character, further characters, reserved keyword: InvalidSourceName with the reason.
std::expected<void, CoreError> validate_source_name(std::string_view name);
// Each name in order, then a later name equal to an earlier one: DuplicateSourceName naming it.
std::expected<void, CoreError> validate_source_names(std::span<const std::string> names);

}  // namespace quorvel::report
