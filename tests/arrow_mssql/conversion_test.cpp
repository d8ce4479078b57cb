/*
 * Checks which conversion is selected for a pair of Arrow type and planned SQL Server type, and
 * what is reported when a pair is refused. Each case builds a mapping, passes it with a row number
 * to one of the selectors and compares either the chosen conversion or the single diagnostic. The
 * accepted and refused cases often differ in one property, such as scale, length or time zone,
 * which shows what the choice depends on.
 */
#include <gtest/gtest.h>

#include "arrow_mssql/write/conversion.hpp"
#include "helpers.hpp"

namespace quorvel::arrow_mssql {
namespace {

using P = PlannedSqlServerType;
using test::mapping;

// Returns the only diagnostic of a failed selection. The result must hold an error that carries
// diagnostics, since both are used without a check. The reference points into the result, so it is
// valid only as long as that result lives.
template <class R>
const Diagnostic& only(const std::expected<R, MssqlWriteError>& r) {
  const auto* set = r.error().diagnostics();
  EXPECT_EQ(set->diagnostics.size(), 1u);
  return set->diagnostics.front();
}

TEST(Conversion, Primitive) {
  EXPECT_EQ(select_primitive_conversion(mapping("c", arrow::int8(), P::smallint()), 0).value(),
            PrimitiveConversion::Int8ToSmallInt);
  // The last argument of mapping is the field index and the last argument of the selector is the
  // row; the diagnostic must carry both, here 4 and 9.
  auto refused = select_primitive_conversion(mapping("c", arrow::int8(), P::tinyint(), 4), 9);
  ASSERT_FALSE(refused);
  const auto& d = only(refused);
  EXPECT_EQ(d.code, DiagnosticCode::ValueConversionUnsupported);
  EXPECT_EQ(d.message, "primitive conversion from Arrow Int8 to SQL Server tinyint is not supported");
  EXPECT_EQ(d.field, (FieldRef{"c", 4}));
  EXPECT_EQ(d.row, 9u);
  // float(24) is SQL Server's four-byte form and cannot hold every double, so only float(53) is
  // accepted.
  EXPECT_FALSE(select_primitive_conversion(mapping("c", arrow::float64(), P::float_(24)), 0));
  EXPECT_EQ(select_primitive_conversion(mapping("c", arrow::float64(), P::float_(53)), 0).value(),
            PrimitiveConversion::Float64ToFloat);
}

// UInt64 has two selectors that overlap only on bigint: the primitive one refuses decimal, and the
// dedicated one accepts both targets.
TEST(Conversion, UInt64) {
  auto big = mapping("c", arrow::uint64(), P::bigint());
  EXPECT_EQ(select_primitive_conversion(big, 0).value(), PrimitiveConversion::UInt64ToCheckedBigInt);
  EXPECT_EQ(select_uint64_conversion(big, 0).value(), UInt64Conversion::CheckedBigInt);
  // The largest UInt64, 18446744073709551615, has 20 digits, so decimal(20,0) holds the full range
  // and needs no range check, unlike bigint.
  auto dec = mapping("c", arrow::uint64(), P::decimal(20, 0));
  EXPECT_FALSE(select_primitive_conversion(dec, 0));
  EXPECT_EQ(select_uint64_conversion(dec, 0).value(), UInt64Conversion::Decimal20_0);
  // One digit of scale leaves only 19 integer digits, too few for the largest values.
  auto wrong = mapping("c", arrow::uint64(), P::decimal(20, 1));
  EXPECT_FALSE(select_primitive_conversion(wrong, 0));
  EXPECT_EQ(only(select_uint64_conversion(wrong, 0)).message,
            "UInt64 conversion from Arrow UInt64 to SQL Server decimal(20,1) is not supported");
}

TEST(Conversion, Decimal) {
  EXPECT_EQ(select_decimal_conversion(mapping("c", arrow::decimal128(10, 2), P::decimal(10, 2)), 0).value(),
            (DecimalConversion{DecimalConversion::Kind::Decimal128, 10, 2, 2}));
  // A negative Arrow scale adds zeros: five digits at scale -2, such as 12345, stand for 1234500,
  // which takes seven digits at scale 0. The expected value lists target precision, target scale
  // and Arrow scale in that order.
  EXPECT_EQ(select_decimal_conversion(mapping("c", arrow::decimal128(5, -2), P::decimal(7, 0)), 0).value(),
            (DecimalConversion{DecimalConversion::Kind::Decimal128, 7, 0, -2}));
  // decimal(p,38) stays writable: TDS carries scale 38.
  EXPECT_EQ(select_decimal_conversion(mapping("c", arrow::decimal128(38, 38), P::decimal(38, 38)), 0).value(),
            (DecimalConversion{DecimalConversion::Kind::Decimal128, 38, 38, 38}));
  EXPECT_EQ(only(select_decimal_conversion(mapping("c", arrow::decimal128(10, 2), P::decimal(10, -1)), 0)).message,
            "planned SQL Server decimal scale -1 cannot be represented by Varnix Numeric");
  // Copied instead of bound by reference, because the selection result is a temporary that ends
  // with this statement. The larger target scale is refused even though it would only add a
  // trailing zero.
  const Diagnostic scale = only(select_decimal_conversion(mapping("c", arrow::decimal128(10, 2), P::decimal(10, 3)), 0));
  EXPECT_EQ(scale.code, DiagnosticCode::SchemaMismatch);
  EXPECT_EQ(scale.message, "planned SQL Server decimal scale 3 is incompatible with Arrow decimal scale 2");
  // The wider Arrow type gets its own kind even when its declared precision of 20 would fit 128
  // bits.
  EXPECT_EQ(select_decimal_conversion(mapping("c", arrow::decimal256(20, 4), P::decimal(20, 4)), 0)->kind,
            DecimalConversion::Kind::Decimal256CheckedDowncast);
  // A target that is not decimal and a source that is not decimal are refused in different ways:
  // the first by its message, the second with an unsupported conversion code.
  EXPECT_EQ(only(select_decimal_conversion(mapping("c", arrow::int32(), P::int_()), 0)).message,
            "planned SQL Server type is not decimal");
  EXPECT_EQ(only(select_decimal_conversion(mapping("c", arrow::int32(), P::decimal(10, 0)), 0)).code,
            DiagnosticCode::ValueConversionUnsupported);
  EXPECT_EQ(debug_text(DecimalConversion{DecimalConversion::Kind::Decimal128, 7, 0, -2}),
            "Decimal128 { target_precision: 7, target_scale: 0, arrow_scale: -2 }");
}

TEST(Conversion, VariableAndFixedWidth) {
  // The view layout of Arrow strings is accepted for nvarchar, and the planned length is carried
  // into the conversion.
  EXPECT_EQ(select_variable_width_conversion(mapping("c", arrow::utf8_view(), P::nvarchar(Length::bounded(50))), 0).value(),
            (VariableWidthConversion{VariableWidthConversion::Kind::StringToNVarChar, Length::bounded(50)}));
  // Text is not taken as bytes, even when the target has no length limit.
  EXPECT_FALSE(select_variable_width_conversion(mapping("c", arrow::utf8(), P::varbinary(Length::max())), 0));
  // Fixed-size binary needs equal lengths on both sides; 16 bytes into binary(8) is a type
  // mismatch, with both lengths in the message.
  EXPECT_EQ(select_fixed_size_binary_conversion(mapping("c", arrow::fixed_size_binary(16), P::binary(16)), 0)->length, 16u);
  const Diagnostic d = only(select_fixed_size_binary_conversion(mapping("c", arrow::fixed_size_binary(16), P::binary(8)), 0));
  EXPECT_EQ(d.code, DiagnosticCode::ValueTypeMismatch);
  EXPECT_EQ(d.message, "Arrow FixedSizeBinary(16) does not match planned SQL Server binary(8)");
}

TEST(Conversion, Temporal) {
  using C = TemporalConversion;
  auto ts = [](arrow::TimeUnit::type u, std::string tz = "") { return arrow::timestamp(u, std::move(tz)); };
  // A zoned timestamp can go to datetimeoffset or to datetime2, and each target has its own
  // conversion because only the first can keep an offset.
  EXPECT_EQ(select_temporal_conversion(mapping("c", ts(arrow::TimeUnit::MILLI, "+02:00"), P::datetimeoffset(7)), 0).value(),
            C::TimestampMillisecondTzToDateTimeOffset);
  EXPECT_EQ(select_temporal_conversion(mapping("c", ts(arrow::TimeUnit::NANO, "UTC"), P::datetime2(7)), 0).value(),
            C::TimestampNanosecondTzToDateTime2);
  EXPECT_EQ(select_temporal_conversion(mapping("c", ts(arrow::TimeUnit::MICRO), P::datetime2(7)), 0).value(),
            C::TimestampMicrosecondToDateTime2);
  // Without a zone there is no offset to write, so the same unit and target as in the first case
  // are refused.
  EXPECT_FALSE(select_temporal_conversion(mapping("c", ts(arrow::TimeUnit::MILLI), P::datetimeoffset(7)), 0));
  EXPECT_FALSE(select_temporal_conversion(mapping("c", ts(arrow::TimeUnit::SECOND), P::datetime2(3)), 0));
  // Milliseconds match time(3). The next case keeps the source and changes only the target scale
  // to 7, which is refused.
  EXPECT_EQ(select_temporal_conversion(mapping("c", arrow::time32(arrow::TimeUnit::MILLI), P::time(3)), 0).value(),
            C::Time32MillisecondToTime);
  const Diagnostic d = only(select_temporal_conversion(mapping("c", arrow::time32(arrow::TimeUnit::MILLI), P::time(7), 2), 5));
  EXPECT_EQ(d.message, "temporal conversion from Arrow Time32(Millisecond) to SQL Server time(7) is not supported");
  EXPECT_EQ(d.row, 5u);
  EXPECT_EQ(d.field, (FieldRef{"c", 2}));
  EXPECT_EQ(select_temporal_conversion(mapping("c", arrow::date64(), P::datetime2(3)), 0).value(), C::Date64ToDateTime2);
  EXPECT_EQ(conversion_name(C::TimestampNanosecondTzToDateTimeOffset), "TimestampNanosecondTzToDateTimeOffset");
}

}  // namespace
}  // namespace quorvel::arrow_mssql
