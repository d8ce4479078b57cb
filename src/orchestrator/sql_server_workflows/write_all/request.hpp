#pragma once
// The write_all option: whether derived tables shared by several outputs are computed once.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::orchestrator {

enum class CacheMode : std::uint8_t { Auto = 0, Disabled = 1 };
std::string_view to_string(CacheMode mode) noexcept;  // "auto", "disabled"
std::optional<CacheMode> parse_cache_mode(std::string_view text) noexcept;

}  // namespace quorvel::orchestrator
