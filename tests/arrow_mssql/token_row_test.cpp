/*
 * Follows cells from Arrow arrays to the values of a token row. The CellConversion tests mostly go
 * through convert(), which extracts a cell, converts it under the planned mapping and compares the
 * debug text of the resulting column data. The TokenRows tests cover the batch path: a writer plan
 * is built, a batch is bound to it by validate_runtime_batch, and rows are then built or checked
 * from the bound batch. Failures come back as diagnostics, and their code, message, row or field
 * is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <arrow/api.h>
#include <arrow/util/float16.h>

#include "arrow_mssql/write/record_batch.hpp"
#include "helpers.hpp"

namespace quorvel::arrow_mssql {
namespace {

using P = PlannedSqlServerType;
using test::mapping;

// Callers name the builder and the element type, since neither can be deduced from a braced list.
// The Arrow type is passed at run time because a time or timestamp type carries its unit and zone.
// An empty optional becomes a null slot.
template <class Builder, class T>
std::shared_ptr<arrow::Array> make(std::shared_ptr<arrow::DataType> type, std::vector<std::optional<T>> values) {
  Builder b(type, arrow::default_memory_pool());
  for (const auto& v : values) {
    if (v) (void)b.Append(*v);
    else (void)b.AppendNull();
  }
  return *b.Finish();
}

// Converts row `row` of a one-column array under the mapping: "ok:<ColumnData debug>" or "<Code>: message".
std::string convert(const ColumnMapping& m, const arrow::Array& array, std::size_t row,
                    NanosecondPolicy policy = NanosecondPolicy::RoundTo100ns) {
  // Extraction has its own error path, taken before any conversion. It compares a runtime type
  // with the planned one and can fail while the value itself would be fine.
  auto value = extract_row_value(array, m, row);
  if (!value) return std::string(code_text(value.error().diagnostics()->diagnostics[0].code)) + ": " +
                     value.error().diagnostics()->diagnostics[0].message;
  auto cell = convert_cell_value(m, policy, *value, row);
  if (!cell) {
    const auto& d = cell.error().diagnostics()->diagnostics.at(0);
    // Besides the text, a conversion error must name the row and column it was given, so every
    // failing call through this path checks both.
    EXPECT_EQ(d.row, row);
    EXPECT_EQ(d.field, m.field_ref());
    return std::string(code_text(d.code)) + ": " + d.message;
  }
  return "ok:" + to_column_data(*cell).debug();
}

TEST(CellConversion, Integers) {
  // UINT64_MAX has 20 digits: too large for bigint, whose top is INT64_MAX, but exactly within
  // decimal(20,0).
  auto u64 = make<arrow::UInt64Builder, std::uint64_t>(arrow::uint64(), {UINT64_MAX, INT64_MAX, std::nullopt});
  EXPECT_EQ(convert(mapping("c", arrow::uint64(), P::bigint()), *u64, 0),
            "IntegerOutOfRange: Arrow UInt64 value 18446744073709551615 does not fit planned SQL Server bigint");
  EXPECT_EQ(convert(mapping("c", arrow::uint64(), P::bigint()), *u64, 1), "ok:I64(Some(9223372036854775807))");
  EXPECT_EQ(convert(mapping("c", arrow::uint64(), P::decimal(20, 0)), *u64, 0),
            "ok:Numeric(Some(18446744073709551615.0))");
  // A null keeps the variant of its planned type, Numeric here, instead of becoming an untyped
  // null.
  EXPECT_EQ(convert(mapping("c", arrow::uint64(), P::decimal(20, 0)), *u64, 2), "ok:Numeric(None)");
  EXPECT_EQ(convert(mapping("c", arrow::uint64(), P::bigint(), 0, false), *u64, 2),
            "NullInNonNullableColumn: null value in non-nullable planned column");
  // Widening is needed for the sign: SQL Server's tinyint is unsigned and could not hold -128. In
  // the same way 65535 below needs int, because smallint ends at 32767.
  auto i8 = make<arrow::Int8Builder, std::int8_t>(arrow::int8(), {-128});
  EXPECT_EQ(convert(mapping("c", arrow::int8(), P::smallint()), *i8, 0), "ok:I16(Some(-128))");
  auto u16 = make<arrow::UInt16Builder, std::uint16_t>(arrow::uint16(), {65535});
  EXPECT_EQ(convert(mapping("c", arrow::uint16(), P::int_()), *u16, 0), "ok:I32(Some(65535))");
  // A primitive value in a column planned for another conversion names both.
  auto i32 = make<arrow::Int32Builder, std::int32_t>(arrow::int32(), {7});
  // Extracted under a matching mapping, then passed straight to convert_cell_value under other
  // mappings. That skips the type test in extraction and reaches the check inside the conversion.
  ArrowCellValue seven = *extract_row_value(*i32, mapping("c", arrow::int32(), P::int_()), 0);
  EXPECT_EQ(convert_cell_value(mapping("c", arrow::int64(), P::bigint()), NanosecondPolicy::RoundTo100ns, seven, 0)
                .error().diagnostics()->diagnostics[0].message,
            "Arrow primitive payload does not match planned primitive conversion: (Some(Int64ToBigInt), Int32(7))");
  // Int32 planned as bigint is not a known primitive conversion, hence None. In the case above the
  // planned pair was known and only the payload differed.
  EXPECT_EQ(convert_cell_value(mapping("c", arrow::int32(), P::bigint()), NanosecondPolicy::RoundTo100ns, seven, 0)
                .error().diagnostics()->diagnostics[0].message,
            "Arrow primitive payload does not match planned primitive conversion: (None, Int32(7))");
}

TEST(CellConversion, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // SQL Server's real and float have no NaN or infinity, so such values must be stopped before
  // they are sent.
  auto f32 = make<arrow::FloatBuilder, float>(arrow::float32(), {std::nanf(""), 1.5f});
  EXPECT_EQ(convert(mapping("c", arrow::float32(), P::real()), *f32, 0),
            "NonFiniteFloat: non-finite floating point value NaN is not supported");
  EXPECT_EQ(convert(mapping("c", arrow::float32(), P::real()), *f32, 1), "ok:F32(Some(1.5))");
  auto f64 = make<arrow::DoubleBuilder, double>(arrow::float64(), {-inf});
  EXPECT_EQ(convert(mapping("c", arrow::float64(), P::float_(53)), *f64, 0),
            "NonFiniteFloat: non-finite floating point value -inf is not supported");
  // Half-float arrays store raw 16-bit patterns, so the test values go in as bits. On the way out
  // they widen to F32, which holds 0.5 exactly.
  auto f16 = make<arrow::HalfFloatBuilder, std::uint16_t>(
      arrow::float16(), {arrow::util::Float16(std::nanf("")).bits(), arrow::util::Float16(0.5f).bits()});
  EXPECT_EQ(convert(mapping("c", arrow::float16(), P::real()), *f16, 0),
            "NonFiniteFloat: non-finite floating point value NaN is not supported");
  EXPECT_EQ(convert(mapping("c", arrow::float16(), P::real()), *f16, 1), "ok:F32(Some(0.5))");
}

// The values are unscaled integers and the scale comes from the type: 123 under a scale of 2 means
// 1.23.
std::shared_ptr<arrow::Array> decimals(std::shared_ptr<arrow::DataType> type, std::vector<arrow::Decimal128> values) {
  arrow::Decimal128Builder b(type);
  for (auto v : values) (void)b.Append(v);
  return *b.Finish();
}

TEST(CellConversion, Decimals) {
  // The array type allows 12 digits but the plan only 10. 10^10 has 11 digits and is refused,
  // while 10^10 - 1 at scale 2 is 99999999.99, the largest value that fits. The limit applies to
  // the unscaled integer, and negative values follow the same bound.
  const arrow::Decimal128 ten_pow_10("10000000000");
  auto d = decimals(arrow::decimal128(12, 2), {ten_pow_10, ten_pow_10 - 1, -(ten_pow_10 - 1), arrow::Decimal128(123)});
  const auto m = mapping("c", arrow::decimal128(12, 2), P::decimal(10, 2));
  EXPECT_EQ(convert(m, *d, 0), "DecimalOutOfRange: decimal value 10000000000 does not fit planned precision 10");
  EXPECT_EQ(convert(m, *d, 1), "ok:Numeric(Some(99999999.99))");
  EXPECT_EQ(convert(m, *d, 2), "ok:Numeric(Some(-99999999.99))");
  // A negative scale multiplies: 123 at scale -2 is 12300. The plan therefore uses scale 0 and two
  // more digits of precision, 5 + 2 = 7.
  auto neg = decimals(arrow::decimal128(5, -2), {arrow::Decimal128(123)});
  EXPECT_EQ(convert(mapping("c", arrow::decimal128(5, -2), P::decimal(7, 0)), *neg, 0), "ok:Numeric(Some(12300.0))");
  // decimal(38,38) is writable: values reach the server at scale 38.
  auto s38 = decimals(arrow::decimal128(38, 38), {arrow::Decimal128("12345678901234567890123456789012345678")});
  EXPECT_EQ(convert(mapping("c", arrow::decimal128(38, 38), P::decimal(38, 38)), *s38, 0),
            "ok:Numeric(Some(0.12345678901234567890123456789012345678))");
  // The first value is thirty-eight nines, which fits 128 bits. The second is 2^127, one more than
  // a signed 128-bit integer can hold, so it fails in the narrowing step and not with the planned
  // precision message.
  arrow::Decimal256Builder b256(arrow::decimal256(40, 0));
  (void)b256.Append(arrow::Decimal256(arrow::Decimal128::GetMaxValue(38)));
  (void)b256.Append(arrow::Decimal256(1) * arrow::Decimal256("170141183460469231731687303715884105728"));  // 2^127
  auto d256 = *b256.Finish();
  const auto m256 = mapping("c", arrow::decimal256(40, 0), P::decimal(38, 0));
  EXPECT_EQ(convert(m256, *d256, 0), "ok:Numeric(Some(99999999999999999999999999999999999999.0))");
  EXPECT_EQ(convert(m256, *d256, 1),
            "DecimalOutOfRange: Arrow Decimal256 value does not fit runtime i128 decimal representation");
}

TEST(CellConversion, Text) {
  // Lengths count UTF-16 units: "a" plus an emoji is 1 + 2 = 3 and just fits nvarchar(3), while
  // "ab" plus an emoji is 4, although it is three characters.
  auto s = make<arrow::StringBuilder, std::string>(arrow::utf8(), {"a\U0001F600", "ab\U0001F600", ""});
  const auto n3 = mapping("c", arrow::utf8(), P::nvarchar(Length::bounded(3)));
  EXPECT_EQ(convert(n3, *s, 0), "ok:String(Some(\"a\U0001F600\"))");
  EXPECT_EQ(convert(n3, *s, 1),
            "ValueTooLong: string value has 4 UTF-16 code unit(s), exceeding planned nvarchar(3)");
  EXPECT_EQ(convert(mapping("c", arrow::utf8(), P::nvarchar(Length::max())), *s, 1), "ok:String(Some(\"ab\U0001F600\"))");
  // Arrow does not validate UTF-8: bad bytes are refused, never sent.
  auto bad = make<arrow::StringBuilder, std::string>(arrow::utf8(), {std::string("ok\xff", 3), std::string("\xed\xa0\x80")});
  EXPECT_EQ(convert(mapping("c", arrow::utf8(), P::nvarchar(Length::max())), *bad, 0),
            "ValueTypeMismatch: string value is not valid UTF-8");
  EXPECT_EQ(convert(mapping("c", arrow::utf8(), P::nvarchar(Length::max())), *bad, 1),
            "ValueTypeMismatch: string value is not valid UTF-8");
  // Planned Utf8View read from a runtime Utf8 array; planned Utf8 refuses a Binary array.
  EXPECT_EQ(convert(mapping("c", arrow::utf8_view(), P::nvarchar(Length::max())), *s, 2), "ok:String(Some(\"\"))");
  // The bytes "hi" are valid text, so the refusal rests on the array type alone.
  auto bin = make<arrow::BinaryBuilder, std::string>(arrow::binary(), {"hi"});
  EXPECT_EQ(convert(mapping("c", arrow::utf8(), P::nvarchar(Length::max())), *bin, 0),
            "ValueTypeMismatch: runtime Arrow type Binary does not match planned Arrow type Utf8");
}

TEST(CellConversion, Binary) {
  // A LargeBinary array is read under a mapping planned as Binary: the two differ in offset width,
  // not in content. The expected numbers 104 and 105 are the bytes of "hi".
  auto lb = make<arrow::LargeBinaryBuilder, std::string>(arrow::large_binary(), {"hi", std::string(100000, 'x')});
  EXPECT_EQ(convert(mapping("c", arrow::binary(), P::varbinary(Length::bounded(2))), *lb, 0), "ok:Binary(Some([104, 105]))");
  EXPECT_EQ(convert(mapping("c", arrow::binary(), P::varbinary(Length::bounded(2))), *lb, 1),
            "ValueTooLong: binary value has 100000 byte(s), exceeding planned varbinary(2)");
  // Only the prefix is compared, since the debug text would list 100000 bytes.
  EXPECT_EQ(convert(mapping("c", arrow::binary(), P::varbinary(Length::max())), *lb, 1).substr(0, 3), "ok:");
  // A binary(n) value of another length is a type mismatch, not a value too long.
  const ColumnMapping b4 = mapping("c", arrow::fixed_size_binary(4), P::binary(4));
  // Built by hand because an array of fixed_size_binary(4) cannot hold a three-byte value.
  ArrowCellValue three = ArrowCellValue::text(ArrowCellValue::Kind::Binary, "abc");
  EXPECT_EQ(convert_cell_value(b4, NanosecondPolicy::RoundTo100ns, three, 0).error().diagnostics()->diagnostics[0].message,
            "binary value has 3 byte(s), but planned binary(4) requires exactly 4");
}

TEST(CellConversion, Temporal) {
  // Adding 719162 moves the epoch from 1970 to year 1: -719162 becomes day 0, and 2932896 becomes
  // 3652058, the last day of year 9999. The other two values lie one day outside each end.
  auto d32 = make<arrow::Date32Builder, std::int32_t>(arrow::date32(), {-719162, -719163, 2932896, 2932897});
  const auto date = mapping("c", arrow::date32(), P::date());
  EXPECT_EQ(convert(date, *d32, 0), "ok:Date(Some(Date(0)))");
  EXPECT_EQ(convert(date, *d32, 1), "TimestampOutOfRange: Arrow Date32 day offset -719163 is outside SQL Server date range");
  EXPECT_EQ(convert(date, *d32, 2), "ok:Date(Some(Date(3652058)))");
  EXPECT_FALSE(convert(date, *d32, 3).starts_with("ok"));
  // -1 ms belongs to the previous day: 86400000 - 1 = 86399999 increments at scale 3.
  auto d64 = make<arrow::Date64Builder, std::int64_t>(arrow::date64(), {-1});
  EXPECT_EQ(convert(mapping("c", arrow::date64(), P::datetime2(3)), *d64, 0),
            "ok:DateTime2(Some(DateTime2 { date: Date(719161), time: Time { increments: 86399999, scale: 3 } }))");
  // 86400 would be midnight of the next day. A time of day stops at 86399, so the second value is
  // refused.
  auto t32 = make<arrow::Time32Builder, std::int32_t>(arrow::time32(arrow::TimeUnit::SECOND), {86399, 86400});
  const auto time0 = mapping("c", arrow::time32(arrow::TimeUnit::SECOND), P::time(0));
  EXPECT_EQ(convert(time0, *t32, 0), "ok:Time(Some(Time { increments: 86399, scale: 0 }))");
  EXPECT_FALSE(convert(time0, *t32, 1).starts_with("ok"));
  // NULL in a datetime2 column whose planned timezone does not parse fails like a value.
  auto ts = make<arrow::TimestampBuilder, std::int64_t>(arrow::timestamp(arrow::TimeUnit::SECOND, "Nowhere"), {std::nullopt});
  EXPECT_EQ(convert(mapping("c", arrow::timestamp(arrow::TimeUnit::SECOND, "Nowhere"), P::datetime2(7)), *ts, 0),
            "TimezoneUnsupported: Arrow timestamp timezone \"Nowhere\" is not a valid Arrow timezone name or fixed offset");
  // A timestamp array whose zone differs from the planned one is read like any array of its unit.
  auto ts_utc = make<arrow::TimestampBuilder, std::int64_t>(arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"), {0});
  // The offset of 120 comes from the planned "+02:00", not from the array's UTC, and the stored
  // instant is unchanged.
  EXPECT_EQ(convert(mapping("c", arrow::timestamp(arrow::TimeUnit::SECOND, "+02:00"), P::datetimeoffset(7)), *ts_utc, 0),
            "ok:DateTimeOffset(Some(DateTimeOffset { datetime2: DateTime2 { date: Date(719162), time: Time { "
            "increments: 0, scale: 7 } }, offset: 120 }))");
}

TEST(TokenRows, RowsAndErrors) {
  // The rows are chosen by purpose: row 0 is valid throughout, row 1 has a null in the text
  // column, and row 2 has both a string too long for nvarchar(1) and a NaN.
  auto a = make<arrow::Int32Builder, std::int32_t>(arrow::int32(), {1, 2, 3});
  auto b = make<arrow::StringBuilder, std::string>(arrow::utf8(), {"x", std::nullopt, "zz"});
  auto c = make<arrow::DoubleBuilder, double>(arrow::float64(), {1.0, 2.0, std::nan("")});
  auto schema = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8()),
                               arrow::field("c", arrow::float64())});
  auto batch = arrow::RecordBatch::Make(schema, 3, {a, b, c});
  std::vector<ColumnMapping> maps = {mapping("a", arrow::int32(), P::int_(), 0),
                                     mapping("b", arrow::utf8(), P::nvarchar(Length::bounded(1)), 1),
                                     mapping("c", arrow::float64(), P::float_(53), 2)};
  auto plan = *build_writer_plan(WriteBackend::BaselineTokenRow, test::permissive_policies(), maps);
  // Binding ties the batch to the planned mappings and does not look at the values: it succeeds
  // here although row 2 cannot be converted.
  auto bound = validate_runtime_batch(*batch, plan.mappings, plan);
  ASSERT_TRUE(bound);
  auto row0 = build_token_row(*bound, 0);
  ASSERT_TRUE(row0);
  ASSERT_EQ(row0->size(), 3u);
  EXPECT_EQ((*row0)[0], tds::ColumnData::i32(1));
  EXPECT_EQ((*row0)[1], tds::ColumnData::string("x"));
  EXPECT_EQ((*row0)[2], tds::ColumnData::f64(1.0));
  // A null still fills its place in the row, so later columns keep their positions.
  EXPECT_EQ(build_token_row(*bound, 1)->values[1], tds::ColumnData::string(std::nullopt));
  // Leaves the last member of BoundBatch empty and expects the same row, so building a row must
  // not depend on what binding puts there.
  const BoundBatch by_hand{plan.policies, batch.get(), plan.mappings, {}};
  EXPECT_EQ(build_token_row(by_hand, 0).value(), *row0);
  // Row 2 fails in columns 1 and 2: only column 1 is reported, and the whole batch is refused.
  auto bad = validate_batch_values(*bound);
  ASSERT_FALSE(bad);
  const auto& d = bad.error().diagnostics()->diagnostics;
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, DiagnosticCode::ValueTooLong);
  EXPECT_EQ(d[0].row, 2u);
  EXPECT_EQ(d[0].field, (FieldRef{"b", 1}));
  // The phase tells a caller that the batch was refused because of its values.
  EXPECT_EQ(bad.error().batch_failure_phase(), WritePhase::ValueConversion);
  // Valid indexes run from 0 to the row count minus one, so 5 is refused for five rows and 4 is
  // accepted.
  EXPECT_FALSE(check_row_index(5, 5));
  EXPECT_EQ(check_row_index(5, 5).error().diagnostics()->diagnostics[0].message,
            "row index 5 is outside runtime batch with 5 row(s)");
  EXPECT_TRUE(check_row_index(4, 5));
  // The batch has rows 0 to 2; asking for row 3 must give a diagnostic before any array slot is
  // read.
  EXPECT_EQ(build_token_row(*bound, 3).error().diagnostics()->diagnostics[0].code, DiagnosticCode::RowIndexOutOfBounds);
}

TEST(TokenRows, EmptyBatchAndEmptyPlan) {
  auto schema = arrow::schema({arrow::field("a", arrow::int32())});
  auto batch = arrow::RecordBatch::Make(schema, 0, {*arrow::MakeEmptyArray(arrow::int32())});
  auto plan = *build_writer_plan(WriteBackend::BaselineTokenRow, test::permissive_policies(),
                                 {mapping("a", arrow::int32(), P::int_())});
  auto bound = validate_runtime_batch(*batch, plan.mappings, plan);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(validate_batch_values(*bound));
  // An accepted batch without rows still counts as a batch: zero rows, one batch.
  EXPECT_EQ(record_accepted_batch(plan, 0), (BatchWriteStats{0, 1}));

  // With no columns the batch still states a row count of 1, so row 0 exists and its token row is
  // simply empty.
  auto one = arrow::RecordBatch::Make(arrow::schema({}), 1, std::vector<std::shared_ptr<arrow::Array>>{});
  auto no_columns = *build_writer_plan(WriteBackend::BaselineTokenRow, test::permissive_policies(), {});
  auto bound_empty = validate_runtime_batch(*one, no_columns.mappings, no_columns);
  ASSERT_TRUE(bound_empty);
  EXPECT_EQ(build_token_row(*bound_empty, 0)->size(), 0u);
}

TEST(TokenRows, NullReadBeforeTypeTest) {
  // A binary array under an int32 mapping would be a type mismatch, but the slot is null. The null
  // test comes first, so the result is a Null value and not an error.
  auto b = make<arrow::BinaryBuilder, std::string>(arrow::binary(), {std::nullopt});
  auto v = extract_row_value(*b, mapping("c", arrow::int32(), P::int_()), 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, ArrowCellValue::Kind::Null);
  // Here the slot holds a value, so the type test applies. Int32 and Time32 share the same 32-bit
  // storage, yet the logical types must match.
  auto i = make<arrow::Int32Builder, std::int32_t>(arrow::int32(), {1});
  auto refused = extract_row_value(*i, mapping("c", arrow::time32(arrow::TimeUnit::SECOND), P::time(0)), 0);
  EXPECT_EQ(refused.error().diagnostics()->diagnostics[0].message,
            "runtime Arrow type Int32 does not match planned Arrow type Time32(Second)");
}

}  // namespace
}  // namespace quorvel::arrow_mssql
