// The direct encoder against the client's own ROW encoding of the same values, cell bytes from the
// documented layouts, and the cutting of measured batches into row ranges.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <numeric>

#include "arrow_mssql/write/direct/binding.hpp"
#include "arrow_mssql/write/direct/layout.hpp"
#include "arrow_mssql/write/direct/measure.hpp"
#include "arrow_mssql/write/direct/rows/encode.hpp"
#include "arrow_mssql/write/direct/rows/range.hpp"
#include "columns.hpp"
#include "oracle.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

using K = BoundKind;
namespace client = tds_client::client;

using testing::column;
using testing::json;

// Steps by three characters, two digits and one separator, so "04 01" gives the bytes 4 and 1. The
// bytes must be separated by exactly one character.
std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs both passes over the whole input: measuring, which refuses bad values, then encoding rows 0
// to the end. The row count comes from the first column, so the columns must be equally long. An
// error from either pass is returned unchanged.
std::expected<std::vector<std::uint8_t>, DirectError> encode_all(std::span<const BoundColumn> cols) {
    const std::size_t rows = cols.empty() ? 0 : static_cast<std::size_t>(cols[0].array->length());
    auto m = measure_bound_columns(cols, rows);
    if (!m) return std::unexpected(m.error());
    auto raw = encode_range_payload(cols, *m, 0, rows);
    if (!raw) return std::unexpected(raw.error());
    return raw->payload;
}

// The cells of one single-column row (ROW token byte dropped).
std::vector<std::uint8_t> cell_bytes(const BoundColumn& col) {
    // Only the first token is dropped. With more than one row, the later rows keep their 0xD1 in
    // the result.
    auto bytes = encode_all(std::span(&col, 1));
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message);
    // The failure is already recorded, so an empty result lets the caller carry on with its
    // remaining cases.
    if (!bytes || bytes->empty()) return {};
    return std::vector<std::uint8_t>(bytes->begin() + 1, bytes->end());
}

TEST(DirectCells, DocumentedBytes) {
    struct Case {
        const char* what;
        BoundColumn col;
        const char* bytes;
    };
    // The length n is the declared size in UTF-16 code units; the max cases pass 0 for it.
    auto str = [](std::uint64_t n, bool max, const char* json_text) {
        auto c = column(K::Utf8, json(arrow::utf8(), json_text));
        c.spec.max = max;
        c.spec.length = n;
        return c;
    };
    // The array always has scale 0, so the text is the unscaled integer, and the scale under test
    // is given only through the spec.
    auto dec = [](std::uint8_t p, std::int32_t scale, const char* value) {
        auto c = column(K::Decimal128, json(arrow::decimal128(38, 0), std::string("[\"") + value + "\"]"));
        c.spec.precision = p;
        c.spec.arrow_scale = scale;
        return c;
    };
    std::vector<Case> cases;
    // A nullable integer carries a length byte before its value, here 04. The not-null form in the
    // next case is the bare four bytes.
    cases.push_back({"int32 nullable", column(K::Int32, json(arrow::int32(), "[1]")), "04 01 00 00 00"});
    cases.push_back({"int32 not null", column(K::Int32, json(arrow::int32(), "[1]"), false), "01 00 00 00"});
    // Int8 is widened with its sign to two bytes: -1 becomes FF FF, and -128 becomes 0xFF80,
    // stored low byte first as 80 FF. The unsigned cases below are widened with zeros instead, 16
    // bits to four bytes and 32 bits to eight.
    cases.push_back({"int8 -1", column(K::Int8, json(arrow::int8(), "[-1]"), false), "FF FF"});
    cases.push_back({"int8 -128", column(K::Int8, json(arrow::int8(), "[-128]"), false), "80 FF"});
    cases.push_back({"uint16 max", column(K::UInt16, json(arrow::uint16(), "[65535]"), false), "FF FF 00 00"});
    cases.push_back({"uint32 max", column(K::UInt32, json(arrow::uint32(), "[4294967295]"), false), "FF FF FF FF 00 00 00 00"});
    cases.push_back({"bool nullable", column(K::Boolean, json(arrow::boolean(), "[true]")), "01 01"});
    cases.push_back({"uint64 max bigint", column(K::UInt64, json(arrow::uint64(), "[9223372036854775807]")), "08 FF FF FF FF FF FF FF 7F"});
    cases.push_back({"float32 -0", column(K::Float32, json(arrow::float32(), "[-0.0]"), false), "00 00 00 80"});
    // Half floats are widened to a four-byte float, so 1.0 appears as 0x3F800000 after its length
    // byte.
    cases.push_back({"float16 1", column(K::Float16, json(arrow::float16(), "[1.0]")), "04 00 00 80 3F"});
    cases.push_back({"float64 1", column(K::Float64, json(arrow::float64(), "[1.0]"), false), "00 00 00 00 00 00 F0 3F"});
    // The length byte counts the sign byte and the magnitude. The sign is 01 for zero and positive
    // values and 00 for negative ones. Zero takes four magnitude bytes even though the planned
    // precision is 10, so the width follows the value and not the column.
    cases.push_back({"decimal 0", dec(10, 0, "0"), "05 01 00 00 00 00"});
    cases.push_back({"decimal -5", dec(10, 0, "-5"), "05 00 05 00 00 00"});
    // The magnitude width goes by decimal digits: up to 9 take four bytes, up to 19 take eight, up
    // to 28 take twelve, up to 38 take sixteen. 1000000000 would fit in four bytes but has 10
    // digits, so it takes eight and the length is 1 + 8 = 9.
    cases.push_back({"decimal 1e9", dec(10, 0, "1000000000"), "09 01 00 CA 9A 3B 00 00 00 00"});
    cases.push_back({"decimal 1e19", dec(38, 0, "10000000000000000000"), "0D 01 00 00 E8 89 04 23 C7 8A 00 00 00 00"});
    cases.push_back({"decimal -(1e38-1)", dec(38, 0, "-99999999999999999999999999999999999999"),
                     "11 00 FF FF FF FF 3F 22 8A 09 7A C4 86 5A A8 4C 3B 4B"});
    // A negative scale is multiplied out before encoding: 123 at scale -2 becomes 12300, which is
    // 0x300C, or 0C 30 in byte order.
    cases.push_back({"decimal scale -2", dec(5, -2, "123"), "05 01 0C 30 00 00"});
    {
        // A decimal cell keeps its length byte even when the column is not nullable. The value has
        // 20 digits, so it takes twelve magnitude bytes although it fits in eight.
        auto c = column(K::UInt64Decimal20_0, json(arrow::uint64(), "[18446744073709551615]"), false);
        cases.push_back({"uint64 decimal max", c, "0D 01 FF FF FF FF FF FF FF FF 00 00 00 00"});
    }
    // The two-byte prefix counts bytes, not characters: three characters give 06 00.
    cases.push_back({"abc nvarchar(10)", str(10, false, "[\"abc\"]"), "06 00 61 00 62 00 63 00"});
    // A max value opens with an eight-byte marker for unknown length, followed by a four-byte
    // chunk length, the chunk, and a zero chunk length as the end. The empty string below has only
    // marker and end, while null is eight FF bytes with no end mark.
    cases.push_back({"abc nvarchar(max)", str(0, true, "[\"abc\"]"), "FE FF FF FF FF FF FF FF 06 00 00 00 61 00 62 00 63 00 00 00 00 00"});
    cases.push_back({"empty nvarchar(max)", str(0, true, "[\"\"]"), "FE FF FF FF FF FF FF FF 00 00 00 00"});
    cases.push_back({"null nvarchar(max)", str(0, true, "[null]"), "FF FF FF FF FF FF FF FF"});
    // é is two bytes in UTF-8 but one UTF-16 code unit, so it fits nvarchar(1).
    cases.push_back({"é", str(1, false, "[\"\u00e9\"]"), "02 00 E9 00"});
    // U+1F600 becomes the surrogates D83D and DE00, so it needs a declared length of 2.
    cases.push_back({"U+1F600", str(2, false, "[\"\U0001F600\"]"), "04 00 3D D8 00 DE"});
    {
        auto c = column(K::Binary, json(arrow::binary(), "[\"\\u0001\\u0002\"]"));
        c.spec.max = true;
        cases.push_back({"varbinary(max)", c, "FE FF FF FF FF FF FF FF 02 00 00 00 01 02 00 00 00 00"});
    }
    {
        // This case has two rows: after the first cell come the second row's token D1 and its
        // null, FF FF.
        auto c = column(K::FixedSizeBinary, json(arrow::fixed_size_binary(4), "[\"\\u0001\\u0002\\u0003\\u0004\", null]"));
        c.spec.length = 4;
        cases.push_back({"binary(4)", c, "04 00 01 02 03 04 D1 FF FF"});
    }
    // Days are counted from 0001-01-01, which is 719162 days before the Arrow epoch. The minimum
    // becomes 0, and the maximum becomes 2932896 + 719162 = 3652058, or 0x37B9DA.
    cases.push_back({"date32 min", column(K::Date32, json(arrow::date32(), "[-719162]")), "03 00 00 00"});
    cases.push_back({"date32 max", column(K::Date32, json(arrow::date32(), "[2932896]")), "03 DA B9 37"});
    // One millisecond before the epoch has to round down to the previous day: the time is 86399999
    // ms (0x05265BFF) and the day is 719161 (0x0AF939). Plain truncation toward zero would keep
    // day 719162 and leave a negative time.
    cases.push_back({"date64 -1", column(K::Date64, json(arrow::date64(), "[-1]")), "07 FF 5B 26 05 39 F9 0A"});
    cases.push_back({"time32 s", column(K::Time32Second, json(arrow::time32(arrow::TimeUnit::SECOND), "[86399]")), "03 7F 51 01"});
    // The length 08 is five bytes of time and three of date; the epoch day 719162 is 0x0AF93A.
    cases.push_back({"timestamp 0", column(K::TimestampMicrosecond, json(arrow::timestamp(arrow::TimeUnit::MICRO), "[0]")),
                     "08 00 00 00 00 00 3A F9 0A"});
    for (auto& c : cases) EXPECT_EQ(cell_bytes(c.col), hex(c.bytes)) << c.what;
}

struct Refusal {
    const char* what;
    BoundColumn col;
    DirectCode code;
    const char* message;
    std::size_t row;
};

// Every value here is refused while measuring, before a row byte is written. Most cases sit just
// past a limit that the encoding tests accept, and the exact message, row and field are part of
// what callers can rely on.
TEST(DirectCells, ValueRefusalsNameRowAndColumn) {
    auto str = [](std::uint64_t n, const char* text) {
        auto c = column(K::Utf8, json(arrow::utf8(), text));
        c.spec.length = n;
        // The refusal message quotes this type text, so it has to agree with the length set above.
        c.spec.sql_type = std::format("nvarchar({})", n);
        return c;
    };
    // 99999 fills precision 5 and is accepted; 100000 has six digits and is refused, which puts
    // the error on row 1.
    auto dec = column(K::Decimal128, json(arrow::decimal128(10, 0), "[\"99999\", \"100000\"]"));
    dec.spec.precision = 5;
    dec.spec.arrow_scale = 2;
    auto bin = column(K::Binary, json(arrow::binary(), "[\"abcde\"]"));
    bin.spec.length = 4;
    bin.spec.sql_type = "varbinary(4)";
    // Where a bad value follows good ones, the row is not 0, so a row index that was never set
    // would be noticed. The not-nullable case holds nulls at rows 3 and 5, and the first one is
    // reported.
    std::vector<Refusal> cases{
        {"uint64 over bigint", column(K::UInt64, json(arrow::uint64(), "[1, 9223372036854775808]")), DirectCode::IntegerOutOfRange,
         "Arrow UInt64 value 9223372036854775808 does not fit planned SQL Server bigint", 1},
        {"nan", column(K::Float32, json(arrow::float32(), "[NaN]")), DirectCode::NonFiniteFloat, "non-finite floating point value NaN is not supported", 0},
        {"-inf", column(K::Float64, json(arrow::float64(), "[1, -Inf]")), DirectCode::NonFiniteFloat,
         "non-finite floating point value -inf is not supported", 1},
        {"null not nullable", column(K::Int32, json(arrow::int32(), "[1, 2, 3, null, 5, null]"), false),
         DirectCode::NullInNonNullableColumn, "null value in non-nullable direct primitive column", 3},
        {"decimal precision", dec, DirectCode::DecimalOutOfRange, "decimal value 100000 does not fit planned precision 5", 1},
        {"too long", str(1, "[\"\U0001F600\"]"), DirectCode::ValueTooLong, "string value has 2 UTF-16 code unit(s), exceeding planned nvarchar(1)", 0},
        {"bytes too long", bin, DirectCode::ValueTooLong, "binary value has 5 byte(s), exceeding planned varbinary(4)", 0},
        {"date32 range", column(K::Date32, json(arrow::date32(), "[2932897]")), DirectCode::TimestampOutOfRange,
         "Arrow Date32 day offset 2932897 is outside SQL Server date range", 0},
        {"time range", column(K::Time32Second, json(arrow::time32(arrow::TimeUnit::SECOND), "[86400]")), DirectCode::TimestampOutOfRange,
         "Arrow Time32 second value 86400 is outside SQL Server time range", 0},
        {"timestamp range", column(K::TimestampSecond, json(arrow::timestamp(arrow::TimeUnit::SECOND), "[253402300800]")),
         DirectCode::TimestampOutOfRange, "Arrow timestamp second value 253402300800 is outside SQL Server datetime2 range", 0},
        {"nanos lossy", column(K::TimestampNanosecond, json(arrow::timestamp(arrow::TimeUnit::NANO), "[150]")),
         DirectCode::LossyConversionRequiresPolicy, "Arrow timestamp nanosecond value 150 is not divisible by 100ns", 0},
    };
    for (auto& c : cases) {
        auto m = measure_bound_columns(std::span(&c.col, 1), static_cast<std::size_t>(c.col.array->length()));
        // This has to stop the test on failure, because the checks after it read the error, which
        // exists only when measuring failed.
        ASSERT_FALSE(m.has_value()) << c.what;
        EXPECT_TRUE(m.error().value_error) << c.what;
        EXPECT_EQ(m.error().code, c.code) << c.what;
        EXPECT_EQ(m.error().message, c.message) << c.what;
        EXPECT_EQ(m.error().row, c.row) << c.what;
        // The field holds the column's position among the bound columns and its name.
        EXPECT_EQ(m.error().field, (DirectField{0, "c"})) << c.what;
    }
}

// Bad text must be caught in the measuring pass, since the UTF-16 length is worked out there and
// the encoder relies on it. The arrays are made with StringBuilder, which accepts the bytes
// without checking them.
TEST(DirectCells, InvalidUtf8IsRefusedWhileMeasuring) {
    arrow::StringBuilder b;
    ASSERT_TRUE(b.Append("ok").ok());
    ASSERT_TRUE(b.Append(std::string("\xC3\x28", 2)).ok());  // bad continuation
    auto col = column(K::Utf8, *b.Finish());
    // A max column has no declared length to exceed, so a refusal can only come from the bytes
    // themselves.
    col.spec.max = true;
    auto m = measure_bound_columns(std::span(&col, 1), 2);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().row, 1u);
    // In order: an encoded surrogate (U+D800), an overlong form of "/", a code point above
    // U+10FFFF, and a three-byte sequence cut short after two bytes.
    for (const std::string bad : {"\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        arrow::StringBuilder sb;
        ASSERT_TRUE(sb.Append(bad).ok());
        auto c = column(K::Utf8, *sb.Finish());
        c.spec.max = true;
        EXPECT_FALSE(measure_bound_columns(std::span(&c, 1), 1).has_value()) << "refused: " << bad.size();
    }
}

// Every kind and value class against the reference, nullable and not, whole and sliced.
TEST(DirectCells, MatchTheClientRowEncoding) {
    // The trailing members are the column settings, and they default to zero or false for kinds
    // that do not need them.
    struct Kind {
        K kind;
        std::shared_ptr<arrow::DataType> type;
        const char* values;
        std::uint64_t length = 0;
        bool max = false;
        std::uint8_t precision = 0;
        std::int32_t scale = 0;
    };
    // The lists favour edges. The UInt64 decimals straddle the changes of magnitude width at 9 to
    // 10 and 19 to 20 digits. The view types mix values of at most 12 bytes, which Arrow stores
    // inline, with longer ones kept in a separate buffer. No list starts with null, so a slice
    // from row 1 still contains one.
    const std::vector<Kind> kinds{
        {K::Boolean, arrow::boolean(), "[true, false, null, true]"},
        {K::UInt8, arrow::uint8(), "[0, 255, null, 7]"},
        {K::Int8, arrow::int8(), "[-128, 127, null, -1]"},
        {K::Int16, arrow::int16(), "[-32768, 32767, null, 0]"},
        {K::Int32, arrow::int32(), "[-2147483648, 2147483647, null, 1]"},
        {K::UInt16, arrow::uint16(), "[0, 65535, null, 1]"},
        {K::Int64, arrow::int64(), "[-9223372036854775808, 9223372036854775807, null, 5]"},
        {K::UInt32, arrow::uint32(), "[0, 4294967295, null, 9]"},
        {K::UInt64, arrow::uint64(), "[0, 9223372036854775807, null, 3]"},
        {K::UInt64Decimal20_0, arrow::uint64(), "[0, 999999999, 1000000000, null, 9999999999999999999, 10000000000000000000, 18446744073709551615]"},
        {K::Float32, arrow::float32(), "[0.5, -0.0, null, 3.4e38, 1e-45]"},
        {K::Float16, arrow::float16(), "[0.5, -2.0, null, 65504]"},
        {K::Float64, arrow::float64(), "[1.5, -1e308, null, 5e-324]"},
        {K::Decimal32, arrow::decimal32(9, 0), "[\"0\", \"-999999999\", null, \"105\"]", 0, false, 9, 2},
        {K::Decimal64, arrow::decimal64(18, 0), "[\"0\", \"-999999999999999999\", null, \"123456\"]", 0, false, 18, 4},
        {K::Decimal128, arrow::decimal128(38, 0),
         "[\"0\", \"99999999999999999999999999999999999999\", null, \"-15\", \"1000000000000000001\"]", 0, false, 38, 10},
        {K::Decimal128, arrow::decimal128(38, 0), "[\"99999999999999999999999999999999999999\", null, \"-5\"]", 0, false, 38, 38},
        {K::Decimal128, arrow::decimal128(5, 0), "[\"12345\", null, \"-1\", \"99999\"]", 0, false, 8, -3},
        {K::Decimal256, arrow::decimal256(40, 0), "[\"12345\", null, \"-9999999999999999999999999999999999999\"]", 0, false, 38, 2},
        {K::Utf8, arrow::utf8(), "[\"abc\", \"\", null, \"\u00e9\U0001F600x\", \"0123456789abcdef0123\"]", 20},
        {K::Utf8, arrow::utf8(), "[\"abc\", \"\", null, \"\u00e9\U0001F600x\"]", 0, true},
        {K::LargeUtf8, arrow::large_utf8(), "[\"abc\", \"\", null, \"\u4e2d\u6587\"]", 4},
        {K::Utf8View, arrow::utf8_view(), "[\"short\", \"a string longer than twelve\", null, \"\"]", 0, true},
        {K::Binary, arrow::binary(), "[\"ab\", \"\", null]", 4},
        {K::LargeBinary, arrow::large_binary(), "[\"ab\", \"\", null]", 0, true},
        {K::BinaryView, arrow::binary_view(), "[\"abcdefghijklmnop\", \"\", null]", 0, true},
        {K::FixedSizeBinary, arrow::fixed_size_binary(3), "[\"abc\", null, \"xyz\"]", 3},
        {K::Date32, arrow::date32(), "[-719162, 2932896, null, 0]"},
        {K::Date64, arrow::date64(), "[-62135596800000, 253402300799999, null, -1, 1000]"},
        {K::TimestampSecond, arrow::timestamp(arrow::TimeUnit::SECOND), "[-62135596800, 253402300799, null, -1]"},
        {K::TimestampMillisecond, arrow::timestamp(arrow::TimeUnit::MILLI), "[-62135596800000, 253402300799999, null, -1]"},
        {K::TimestampMicrosecond, arrow::timestamp(arrow::TimeUnit::MICRO), "[-62135596800000000, 253402300799999999, null, -1]"},
        {K::TimestampNanosecond, arrow::timestamp(arrow::TimeUnit::NANO), "[-9223372036854775800, 9223372036854775800, null, -100]"},
        {K::Time32Second, arrow::time32(arrow::TimeUnit::SECOND), "[0, 86399, null]"},
        {K::Time32Millisecond, arrow::time32(arrow::TimeUnit::MILLI), "[0, 86399999, null]"},
        {K::Time64Microsecond, arrow::time64(arrow::TimeUnit::MICRO), "[0, 86399999999, null]"},
        {K::Time64Nanosecond, arrow::time64(arrow::TimeUnit::NANO), "[0, 86399999999900, null]"},
    };
    for (const auto& k : kinds) {
        for (bool nullable : {true, false}) {
            auto full = json(k.type, k.values);
            // Offset 1 drops the first row without copying, so values, offsets and validity bits
            // no longer start at the front of their buffers. Code that ignored the array offset
            // would read the wrong row.
            for (std::int64_t offset : {0, 1}) {
                auto col = column(k.kind, full->Slice(offset), nullable);
                col.spec.length = k.length;
                col.spec.max = k.max;
                col.spec.precision = k.precision;
                col.spec.arrow_scale = k.scale;
                const std::string what = std::format("{} nullable={} offset={}", k.type->ToString(), nullable, offset);
                auto expected = testing::oracle_rows(std::span(&col, 1), 0, static_cast<std::size_t>(col.array->length()));
                auto got = encode_all(std::span(&col, 1));
                // Both sides must agree on success or refusal, as when a null meets a column that
                // is not nullable. Bytes are compared only when both succeed.
                ASSERT_EQ(expected.has_value(), got.has_value())
                    << what << ": " << (expected ? "" : expected.error()) << (got ? "" : got.error().message);
                if (expected) {
                    EXPECT_EQ(*got, *expected) << what;
                }
            }
        }
    }
}

// Builds a measurement from bare row lengths, without any columns. The range functions tested with
// it need only the lengths and the row count.
MeasuredBatch measured_rows(std::vector<std::size_t> lengths) {
    MeasuredBatch m;
    m.row_count = lengths.size();
    // The size_t start value sets the type of the sum; a plain 0 would add up in int.
    m.payload_length = std::accumulate(lengths.begin(), lengths.end(), std::size_t{0});
    m.row_lengths.assign(lengths.begin(), lengths.end());
    return m;
}

// Each expected range is a start row and a row count. A range closes when the next row would take
// it over the limit, so a total equal to the limit still fits, and a row larger than the limit
// gets a range of its own rather than an error.
TEST(RowRanges, CutAtTheByteLimit) {
    struct Case {
        std::vector<std::size_t> lengths;
        std::size_t limit;
        std::vector<RowRange> ranges;
    };
    // The last case adds up to the limit exactly, 8388607 + 1 = 8388608, so its third row opens a
    // new range.
    const std::vector<Case> cases{
        {{5, 5, 5}, 10, {{0, 2}, {2, 1}}},       // exactly at the limit
        {{5, 5, 5}, 15, {{0, 3}}},
        {{5, 5, 5}, 14, {{0, 2}, {2, 1}}},       // one byte over closes the range
        {{3, 20, 3}, 10, {{0, 1}, {1, 1}, {2, 1}}},  // an oversized row is alone
        {{20}, 10, {{0, 1}}},
        {{}, 10, {}},
        {{7}, 8'388'608, {{0, 1}}},
        {{8'388'608, 1}, 8'388'608, {{0, 1}, {1, 1}}},
        {{8'388'607, 1, 1}, 8'388'608, {{0, 2}, {2, 1}}},
    };
    for (const auto& c : cases) {
        auto r = plan_ranges(measured_rows(c.lengths), c.limit);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.ranges);
    }
    // A zero limit is refused even when there are no rows to cut.
    auto zero = plan_ranges(measured_rows({}), 0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message, "direct row range byte limit must be greater than zero");
    // Rows 1 and 2 have lengths 2 and 3, so the total is 5.
    EXPECT_EQ(range_byte_total(measured_rows({1, 2, 3, 4}), 1, 2), 5u);
    // Start 8 and count 4 end at 12, past the ten rows, though the start alone is valid.
    auto outside = range_byte_total(measured_rows(std::vector<std::size_t>(10, 1)), 8, 4);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message, "direct measured row range 8..12 is outside measured row count 10");
}

TEST(RowRanges, ValidateRowTokenOffsets) {
    // No payload with no offsets is valid; the last case shows that a payload without offsets is
    // not.
    EXPECT_TRUE(validate_row_token_offsets({}, {}).has_value());
    // Both bytes are tokens here, so only the repeated offset can cause the refusal.
    EXPECT_EQ(validate_row_token_offsets({0xD1, 0xD1}, {0, 0}).error().message, "row token offsets must be strictly increasing: 0 followed 0");
    EXPECT_EQ(validate_row_token_offsets({0xD1, 0x0A}, {0, 1}).error().message, "row token offset 1 points to byte 0x0A, not 0xD1");
    EXPECT_EQ(validate_row_token_offsets({0xD1}, {}).error().message, "non-empty direct payload must include at least one row token offset");
}

TEST(RowRanges, MeasuredRowsAndPayload) {
    // int: 4 value bytes after a length byte, 0x00 alone for null; nvarchar(n): 2-byte length and
    // UTF-16 (a non-BMP character takes two code units), 0xFFFF alone for null.
    std::vector<BoundColumn> cols;
    cols.push_back(column(K::Int32, json(arrow::int32(), "[1, null, 3]")));
    auto s = column(K::Utf8, json(arrow::utf8(), "[\"a\", \"\", \"\U0001F600\u00e9\"]"));
    s.spec.length = 10;
    cols.push_back(s);
    auto m = measure_bound_columns(cols, 3);
    ASSERT_TRUE(m.has_value());
    // Each sum is the row token, the int cell and the text cell. The third text has three code
    // units, two for the emoji and one for é, so it takes 2 + 6 = 8 bytes.
    EXPECT_EQ(std::vector<std::size_t>(m->row_lengths.begin(), m->row_lengths.end()), (std::vector<std::size_t>{1 + 5 + 4, 1 + 1 + 2, 1 + 5 + 8}));
    EXPECT_EQ(m->payload_length, 10u + 4u + 14u);
    EXPECT_EQ(m->column_count, 2u);
    // The row count is passed separately, so rows without columns still measure one token byte
    // each.
    auto none = measure_bound_columns({}, 3);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(std::vector<std::size_t>(none->row_lengths.begin(), none->row_lengths.end()), (std::vector<std::size_t>{1, 1, 1}));
}

// A mixed batch cut into ranges: whole-range payloads and in-place appends give the reference bytes
// and offsets, range by range.
TEST(RangeEncoding, RangesInPlaceAndWholeMatchTheReference) {
    std::vector<BoundColumn> cols;
    cols.push_back(column(K::Int32, json(arrow::int32(), "[1, null, 3, 4, 5, 6, 7]")));
    auto s = column(K::Utf8, json(arrow::utf8(), "[\"a\", \"bb\", null, \"\", \"\U0001F600\", \"x\", \"yy\"]"));
    s.spec.max = true;
    cols.push_back(s);
    auto d = column(K::Decimal64, json(arrow::decimal64(18, 0), "[\"10000\", null, \"-25000\", \"0\", \"999999999999999999\", \"3\", \"4\"]"));
    d.spec.precision = 18;
    d.spec.arrow_scale = 4;
    cols.push_back(d);
    auto m = measure_bound_columns(cols, 7);
    ASSERT_TRUE(m.has_value());
    // The first two rows measure 30 and 23 bytes. Together they are 53, and the third row's 20
    // bytes would pass 60, so the first cut falls after row 1.
    auto ranges = plan_ranges(*m, 60);
    ASSERT_TRUE(ranges.has_value());
    // With a single range, nothing below would test a start row other than 0.
    ASSERT_GT(ranges->size(), 1u);
    // Tracks the row where the next range must begin; with the final check against 7 it proves the
    // ranges cover the batch with no gap or overlap.
    std::size_t next = 0;
    for (const auto& r : *ranges) {
        ASSERT_EQ(r.start_row, next);
        next += r.row_count;
        auto expected = testing::oracle_rows(cols, r.start_row, r.row_count);
        ASSERT_TRUE(expected.has_value()) << expected.error();
        auto whole = encode_range_payload(cols, *m, r.start_row, r.row_count);
        ASSERT_TRUE(whole.has_value()) << whole.error().message;
        EXPECT_EQ(whole->payload, *expected);
        // The buffer already holds two bytes, so an append that overwrote them or counted offsets
        // from the front of the buffer would be caught.
        const std::uint8_t before[] = {0xAA, 0xBB};
        client::RawRowBuffer buffer(before);
        client::RawRowWriter writer(buffer);
        auto offsets = append_range(cols, *m, r.start_row, r.row_count, writer);
        ASSERT_TRUE(offsets.has_value());
        const auto bytes = buffer.bytes();
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 2, bytes.end()), *expected);
        // The offsets count from the first appended row, not from the start of the buffer, and so
        // equal those of the standalone payload. For the same reason the check below is given the
        // bytes after the prefix.
        EXPECT_EQ(std::vector<std::size_t>(offsets->begin(), offsets->end()), whole->row_offsets);
        EXPECT_TRUE(client::validate_raw_bulk_rows(bytes.subspan(2), *offsets).has_value());
    }
    EXPECT_EQ(next, 7u);
}

// Each of these rows really takes 6 bytes: the token, a length byte and four value bytes. The
// copies below alter one measured length, and the errors number rows from the start of the
// requested range, not of the batch.
TEST(RangeEncoding, RowsInRangeDiagnosticsCountFromTheRange) {
    auto col = column(K::Int32, json(arrow::int32(), "[1, 2, 3]"));
    auto m = measure_bound_columns(std::span(&col, 1), 3);
    ASSERT_TRUE(m.has_value());
    auto short_row = *m;
    short_row.row_lengths[2] = 4;  // a measurement the writer disagrees with: nothing is written past the row
    // The range starts at batch row 2, which the message calls row 0. Of the 4 measured bytes the
    // token takes one, leaving 3 for a cell that needs 5.
    auto whole = encode_range_payload(std::span(&col, 1), short_row, 2, 1);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().message, "nullable primitive cell at row 0 column 0 needs 5 byte(s), 3 left in the row");
    auto long_row = *m;
    // The cell now fits with a byte to spare, so the mismatch shows only when the row ends at 6
    // while the measured lengths put the next token at 7.
    long_row.row_lengths[1] = 7;
    auto longer = encode_range_payload(std::span(&col, 1), long_row, 1, 2);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().message, "row 0 ends at 6, but next row token offset is 7");
    // An empty range succeeds with an empty payload rather than being an error.
    EXPECT_EQ(encode_range_payload(std::span(&col, 1), *m, 0, 0)->payload.size(), 0u);
}

}  // namespace
}  // namespace quorvel::arrow_mssql::direct
