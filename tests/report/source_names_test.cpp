/*
 * Checks the rules for source names, first for single names, then for comparing two names and for
 * whole lists. The table of cases pairs each name with the reason expected for refusing it, and an
 * empty reason means that the name is accepted. List validation builds on both parts: each name
 * must be valid, and no two may be equal when ASCII case is ignored.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "report/source_names.hpp"

namespace r = quorvel::report;

namespace {

constexpr std::string_view kEmpty = "source names must not be empty";
constexpr std::string_view kFirst = "source names must start with an ASCII letter or underscore";
constexpr std::string_view kFurther = "source names may contain only ASCII letters, digits, and underscores";
constexpr std::string_view kKeyword = "source names must not be SQL keywords";

TEST(SourceNames, RulesInOrder) {
  struct Case {
    std::string name;
    std::string_view reason;  // empty: valid
  };
  // Words such as "check" and "default" are accepted, so the refused keywords are a chosen set.
  // Keywords match whole names in any case: "selects" passes and "SELECT" does not.
  const Case cases[] = {
      {"_x1", ""},         {"a", ""},          {"A_B_9", ""},      {"selects", ""},  {"tables", ""},
      {"users", ""},       {"check", ""},      {"default", ""},    {"", kEmpty},     {"1a", kFirst},
      {"a-b", kFurther},   {"\xc3\xa4", kFirst}, {"a\xc3\xa4", kFurther}, {" a", kFirst}, {"a b", kFurther},
      {"select", kKeyword}, {"SELECT", kKeyword}, {"TableSample", kKeyword}, {"with", kKeyword},
      {"Prewhere", kKeyword},
      // A name that fails two rules reports the first.
      {"9-x", kFirst},
  };
  for (const auto& c : cases) {
    auto result = r::validate_source_name(c.name);
    if (c.reason.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    const auto* invalid = result.error().get_if<r::CoreError::InvalidSourceName>();
    ASSERT_NE(invalid, nullptr) << c.name;
    EXPECT_EQ(invalid->name, c.name);
    EXPECT_EQ(invalid->reason, c.reason) << c.name;
    // The full message is compared only for printable ASCII names, which appear in it unchanged.
    const bool ascii = std::ranges::all_of(c.name, [](char ch) { return ch >= ' ' && ch <= '~'; });
    if (ascii) {
      EXPECT_EQ(result.error().display(), "invalid Delta source name `" + c.name + "`: " + std::string(c.reason));
    }
  }
}

TEST(SourceNames, EqualityFoldsAsciiCapitalsOnly) {
  EXPECT_TRUE(r::names_equal("Orders", "oRDERS"));
  EXPECT_FALSE(r::names_equal("orders", "orders_"));
  EXPECT_FALSE(r::names_equal("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ
  EXPECT_TRUE(r::names_equal("\xc3\xa4", "\xc3\xa4"));
  // '[' and '{' differ by 0x20, just as 'A' and 'a' do, so folding by setting that bit without a
  // range check would fail here.
  EXPECT_FALSE(r::names_equal("a[", "A{"));  // '[' is not a capital of '{'
}

TEST(SourceNames, ListsRefuseTheLaterOfEqualNames) {
  const std::vector<std::string> dup = {"Orders", "orders"};
  auto result = r::validate_source_names(dup);
  ASSERT_FALSE(result.has_value());
  const auto* d = result.error().get_if<r::CoreError::DuplicateSourceName>();
  ASSERT_NE(d, nullptr);
  // The error names the later entry in its own spelling.
  EXPECT_EQ(d->name, "orders");

  const std::vector<std::string> bad = {"a", "1b"};
  result = r::validate_source_names(bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get_if<r::CoreError::InvalidSourceName>()->reason, kFirst);

  const std::vector<std::string> fine = {"a", "b", "a_"};
  EXPECT_TRUE(r::validate_source_names(fine).has_value());
}

}  // namespace
