// Row access by column name: exact, case-sensitive names, the first of duplicates, and the errors.
#include <gtest/gtest.h>

#include "tds_client/client/result.hpp"

namespace quorvel::tds_client::client {
namespace {

// Builds a row whose first and last columns share a name but hold 5 and 6, so the value a lookup
// returns tells which of the two it found. The "empty" column holds a null integer, which lets a
// null be told apart from a missing column.
Row sample_row() {
    auto columns = std::make_shared<const std::vector<Column>>(std::vector<Column>{
        {"row_count", tds::ColumnType::Int8},
        {"flag", tds::ColumnType::Bitn},
        {"empty", tds::ColumnType::Intn},
        {"row_count", tds::ColumnType::Int8},
    });
    // Values pair with columns by position, so the pushes must keep the order of the column list
    // above.
    auto values = tds::TokenRow::with_capacity(4);
    values.push(tds::ColumnData::i64(5));
    values.push(tds::ColumnData::bit(true));
    values.push(tds::ColumnData::i64(std::nullopt));
    values.push(tds::ColumnData::i64(6));
    return Row(columns, std::move(values), 0);
}

TEST(RowByName, ExactNamesFirstColumnWins) {
    const Row row = sample_row();
    // Two levels are checked: the outer result says whether the lookup and conversion worked, the
    // inner optional whether the value is null.
    auto count = row.get_i64("row_count");
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(*count, std::optional<std::int64_t>(5));  // not the later duplicate
    auto flag = row.get_bool("flag");
    ASSERT_TRUE(flag.has_value()) << flag.error().display();
    EXPECT_EQ(*flag, std::optional<bool>(true));
    auto empty = row.get_i64("empty");
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    EXPECT_EQ(*empty, std::nullopt);  // NULL is none
}

TEST(RowByName, Errors) {
    const Row row = sample_row();
    // Differs from "row_count" only in case. The error repeats the name as the caller spelled it.
    auto missing = row.get_i64("ROW_COUNT");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Conversion error: Could not find column with index ROW_COUNT");
    auto missing_bool = row.get_bool("Flag");
    ASSERT_FALSE(missing_bool.has_value());
    EXPECT_EQ(missing_bool.error().display(), "Conversion error: Could not find column with index Flag");
    // The name exists, so the failure comes from the value's type. The text is matched at both
    // ends, leaving the rendering of the value in the middle free.
    auto wrong_kind = row.get_bool("row_count");
    ASSERT_FALSE(wrong_kind.has_value());
    EXPECT_EQ(wrong_kind.error().kind(), TdsError::Kind::Conversion);
    EXPECT_TRUE(wrong_kind.error().text().starts_with("cannot interpret ")) << wrong_kind.error().display();
    EXPECT_TRUE(wrong_kind.error().text().ends_with(" as an bool value")) << wrong_kind.error().display();
    // The opposite mismatch: a bit is not widened to an integer.
    auto not_i64 = row.get_i64("flag");
    ASSERT_FALSE(not_i64.has_value());
    EXPECT_TRUE(not_i64.error().text().ends_with(" as an i64 value")) << not_i64.error().display();
}

}  // namespace
}  // namespace quorvel::tds_client::client
