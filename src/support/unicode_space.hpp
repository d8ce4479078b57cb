#pragma once
// Unicode White_Space over UTF-8 text: the blank checks and trims of names, SQL, filters and
// locations use this one definition (U+0085, U+00A0 and U+3000 are white space; U+001C..U+001F are not).
#include <string_view>

namespace quorvel::support {

bool is_white_space(char32_t c) noexcept;

// `text` without its leading and trailing White_Space code points; a malformed sequence stops the trim.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when `text` is empty or holds White_Space code points only.
inline bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

}  // namespace quorvel::support
