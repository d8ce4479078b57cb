#include <gtest/gtest.h>

#include "support/unicode_space.hpp"

namespace {

using quorvel::support::is_blank;
using quorvel::support::is_white_space;

// The White_Space property from the Unicode Character Database (PropList.txt), code point by code point.
TEST(UnicodeSpace, FollowsTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // The information separators count as space for Python's str.strip, not for Unicode.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x1D, 0x1E, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeSpace, BlankTextHoldsWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\u0085\u00A0\u3000"));
  EXPECT_FALSE(is_blank("\x1c\x1d\x1e\x1f"));
  EXPECT_FALSE(is_blank(" \u200B "));
  EXPECT_FALSE(is_blank(" \xC2"));  // a broken sequence is content
}

}  // namespace
