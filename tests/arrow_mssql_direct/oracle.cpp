/*
 * Builds the expected ROW bytes for a range of bound columns, one cell at a time. For each column
 * the spec is turned into client column metadata; then, row by row, each Arrow value is
 * range-checked, converted to a client value and pushed into a token row that the client encodes
 * onto the output. Dates and timestamps pass through 100-nanosecond ticks in 128-bit integers, so
 * the conversions cannot overflow before their range checks. The first refused cell or failed row
 * ends the run with a text and no bytes.
 */
#include "oracle.hpp"

#include <arrow/util/float16.h>
#include <arrow/util/utf8.h>

#include <cmath>
#include <cstring>
#include <format>

#include "tds_client/tds/codec/bulk_load.hpp"

namespace quorvel::arrow_mssql::direct::testing {
namespace {

// The 128-bit integers are a compiler extension, and __extension__ keeps pedantic builds from
// warning about them.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;
using tds::ColumnData;
using tds::TypeInfo;
using K = BoundKind;

// A tick is 100 nanoseconds, so a day has 86400 * 10,000,000 of them.
constexpr i128 kTicksPerDay = 864'000'000'000;

// Rounds towards negative infinity, where C++ division rounds towards zero. For -1 / 100 the
// quotient is 0 with a remainder, the signs differ, and the result becomes -1. Times before 1970
// need this to land on the earlier day with a time of day that is not negative.
i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// Fits for k up to 38, the largest power of ten below 2^127; zero or a negative k gives 1.
i128 pow10(int k) {
    i128 v = 1;
    while (k-- > 0) v *= 10;
    return v;
}

// Chooses the wire type for a column. It has to agree with the value that cell() builds for the
// same kind, so a change to one switch needs the matching change in the other.
TypeInfo type_of(const CellSpec& s) {
    using tds::FixedLenType;
    using tds::VarLenType;
    // A nullable column needs the variable-length form, whose length byte can say null; a column
    // that is not null uses the fixed form with no length byte. This is why a not-null int takes 4
    // bytes and a nullable one 5.
    const auto scalar = [&](FixedLenType f, VarLenType v, int w) { return s.nullable ? TypeInfo::sized(v, w) : TypeInfo::fixed(f); };
    switch (s.kind) {
        case K::Boolean: return scalar(FixedLenType::Bit, VarLenType::Bitn, 1);
        case K::UInt8: return scalar(FixedLenType::Int1, VarLenType::Intn, 1);
        // SQL Server's one-byte integer is unsigned, so signed 8-bit values go one size up. UInt16
        // and UInt32 are widened for the same kind of reason: the next signed size holds all their
        // values.
        case K::Int8:
        case K::Int16: return scalar(FixedLenType::Int2, VarLenType::Intn, 2);
        case K::Int32:
        case K::UInt16: return scalar(FixedLenType::Int4, VarLenType::Intn, 4);
        case K::Int64:
        case K::UInt32:
        case K::UInt64: return scalar(FixedLenType::Int8, VarLenType::Intn, 8);
        case K::Float32:
        case K::Float16: return scalar(FixedLenType::Float4, VarLenType::Floatn, 4);
        case K::Float64: return scalar(FixedLenType::Float8, VarLenType::Floatn, 8);
        // The largest 64-bit unsigned value has 20 digits, so precision 20 and scale 0 hold the
        // full range.
        case K::UInt64Decimal20_0: return TypeInfo::precision(VarLenType::Decimaln, 13, 20, 0);
        case K::Decimal32:
        case K::Decimal64:
        case K::Decimal128:
        case K::Decimal256:
            // SQL Server has no negative scales, so they are declared as 0 here and decimal_cell
            // multiplies the value to match.
            return TypeInfo::precision(VarLenType::Decimaln, 17, s.precision, static_cast<std::uint8_t>(std::max(0, s.arrow_scale)));
        case K::Utf8:
        case K::LargeUtf8:
        // The length is given in UTF-16 units and the type wants bytes, so 10 becomes 20; 0xFFFF
        // marks the max form.
        case K::Utf8View: return TypeInfo::sized(VarLenType::NVarchar, s.max ? 0xFFFF : 2 * s.length, tds::Collation{0x0409, 52});
        case K::Binary:
        case K::LargeBinary:
        case K::BinaryView: return TypeInfo::sized(VarLenType::BigVarBin, s.max ? 0xFFFF : s.length);
        case K::FixedSizeBinary: return TypeInfo::sized(VarLenType::BigBinary, s.length);
        case K::Date32: return TypeInfo::sized(VarLenType::Daten, 3);
        // Date64 counts milliseconds, so three fractional digits keep it whole.
        case K::Date64: return TypeInfo::sized(VarLenType::Datetime2, 3);
        case K::Time32Second: return TypeInfo::sized(VarLenType::Timen, 0);
        case K::Time32Millisecond: return TypeInfo::sized(VarLenType::Timen, 3);
        case K::Time64Microsecond: return TypeInfo::sized(VarLenType::Timen, 6);
        // Seven digits is the finest scale the server has, so nanoseconds lose their last two
        // digits by way of nanos_ticks.
        case K::Time64Nanosecond: return TypeInfo::sized(VarLenType::Timen, 7);
        case K::TimestampSecondOffset:
        case K::TimestampMillisecondOffset:
        case K::TimestampMicrosecondOffset:
        case K::TimestampNanosecondOffset: return TypeInfo::sized(VarLenType::DatetimeOffsetn, 7);
        default: return TypeInfo::sized(VarLenType::Datetime2, 7);
    }
}

using Cell = std::expected<ColumnData, std::string>;

// Turns nanoseconds into ticks under the column's rounding rule. With floor division the remainder
// r lies in 0..99 for negative input too: -1 gives q = -1 and r = 99, which Reject refuses, Round
// lifts to 0, and otherwise stays -1. Exact halves go up, so 150 becomes 2 and -50 becomes 0.
std::expected<i128, std::string> nanos_ticks(const CellSpec& s, i128 n) {
    const i128 q = floor_div(n, 100), r = n - q * 100;
    if (s.nanos == NanosRounding::Reject && r != 0) return std::unexpected("lossy nanoseconds");
    if (s.nanos == NanosRounding::Round && r >= 50) return q + 1;
    return q;
}

// Splits ticks since 1970 into a day and a time within that day. Tick -1 gives days = -1 and a
// time of 863,999,999,999, the last tick of 1969-12-31.
std::expected<tds::DateTime2, std::string> datetime2_of(i128 ticks) {
    const i128 days = floor_div(ticks, kTicksPerDay);
    // Day 0 is 0001-01-01 and 1970-01-01 is day 719162; the upper bound 3652058 is 9999-12-31.
    const i128 day = days + 719162;
    if (day < 0 || day > 3652058) return std::unexpected("datetime2 out of range");
    return tds::DateTime2{tds::Date{static_cast<std::uint32_t>(day)}, tds::Time{static_cast<std::uint64_t>(ticks - days * kTicksPerDay), 7}};
}

// Applies a negative Arrow scale by multiplying, then checks the precision on the result. A value
// of 12 with scale -2 becomes 1200 with scale 0 and so needs a precision of at least 4.
Cell decimal_cell(const CellSpec& s, i128 v) {
    if (s.arrow_scale < 0) {
        // This comes before pow10, whose result would no longer fit in 128 bits at 39.
        if (-s.arrow_scale > 38) return std::unexpected("scale");
        const i128 f = pow10(-s.arrow_scale);
        // Built in steps because shifting 1 by 127 does not fit the signed type. Dividing this
        // limit by f tests for overflow without doing the multiplication that could overflow.
        const i128 lim = (((static_cast<i128>(1) << 126) - 1) << 1) + 1;  // 2^127 - 1
        if ((v < 0 ? -v : v) > lim / f) return std::unexpected("normalize overflow");
        v *= f;
    }
    // The largest number with that many digits: precision 5 allows -99999 to 99999.
    const i128 limit = pow10(s.precision) - 1;
    if (v > limit || v < -limit) return std::unexpected("precision");
    return ColumnData::numeric(tds::Numeric{v, static_cast<std::uint8_t>(std::max(0, s.arrow_scale))});
}

// Converts the value at index i, or gives the reason it is refused. The index is relative to the
// array as passed, so a sliced array works as well.
Cell cell(const BoundColumn& col, std::int64_t i) {
    const CellSpec& s = col.spec;
    const arrow::Array& a = *col.array;
    if (a.IsNull(i)) {
        if (!s.nullable) return std::unexpected("null");
        // A null still carries a type, and each kind uses the same one as its values below: a null
        // UInt16 is an i32 null, for example. The offset timestamps are handled here although
        // their set values are refused.
        switch (s.kind) {
            case K::Boolean: return ColumnData::bit(std::nullopt);
            case K::UInt8: return ColumnData::u8(std::nullopt);
            case K::Int8:
            case K::Int16: return ColumnData::i16(std::nullopt);
            case K::Int32:
            case K::UInt16: return ColumnData::i32(std::nullopt);
            case K::Int64:
            case K::UInt32:
            case K::UInt64: return ColumnData::i64(std::nullopt);
            case K::Float32:
            case K::Float16: return ColumnData::f32(std::nullopt);
            case K::Float64: return ColumnData::f64(std::nullopt);
            case K::UInt64Decimal20_0:
            case K::Decimal32:
            case K::Decimal64:
            case K::Decimal128:
            case K::Decimal256: return ColumnData::numeric(std::nullopt);
            case K::Utf8:
            case K::LargeUtf8:
            case K::Utf8View: return ColumnData::string(std::nullopt);
            case K::Binary:
            case K::LargeBinary:
            case K::BinaryView:
            case K::FixedSizeBinary: return ColumnData::binary(std::nullopt);
            case K::Date32: return ColumnData::date(std::nullopt);
            case K::Time32Second:
            case K::Time32Millisecond:
            case K::Time64Microsecond:
            case K::Time64Nanosecond: return ColumnData::time(std::nullopt);
            case K::TimestampSecondOffset:
            case K::TimestampMillisecondOffset:
            case K::TimestampMicrosecondOffset:
            case K::TimestampNanosecondOffset: return ColumnData::datetimeoffset(std::nullopt);
            default: return ColumnData::datetime2(std::nullopt);
        }
    }
    // Buffer 1 holds the values, and GetValues already applies the array's offset. Reading it
    // directly lets one lambda serve plain integers, dates, times and timestamps stored at the
    // same width.
    const auto i64 = [&] { return a.data()->GetValues<std::int64_t>(1)[i]; };
    const auto i32 = [&] { return a.data()->GetValues<std::int32_t>(1)[i]; };
    // Takes a double for both widths, since widening a float keeps NaN and infinity as they are.
    const auto finite = [](double d) -> bool { return std::isfinite(d); };
    switch (s.kind) {
        case K::Boolean: return ColumnData::bit(static_cast<const arrow::BooleanArray&>(a).Value(i));
        case K::UInt8: return ColumnData::u8(static_cast<const arrow::UInt8Array&>(a).Value(i));
        case K::Int8: return ColumnData::i16(static_cast<const arrow::Int8Array&>(a).Value(i));
        case K::Int16: return ColumnData::i16(static_cast<const arrow::Int16Array&>(a).Value(i));
        case K::Int32: return ColumnData::i32(i32());
        case K::UInt16: return ColumnData::i32(static_cast<const arrow::UInt16Array&>(a).Value(i));
        case K::Int64: return ColumnData::i64(i64());
        case K::UInt32: return ColumnData::i64(static_cast<const arrow::UInt32Array&>(a).Value(i));
        case K::UInt64: {
            const std::uint64_t v = static_cast<const arrow::UInt64Array&>(a).Value(i);
            // Above 9223372036854775807 the cast would turn the value negative, so it is refused
            // first.
            if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected("uint64 range");
            return ColumnData::i64(static_cast<std::int64_t>(v));
        }
        case K::Float32: {
            const float f = static_cast<const arrow::FloatArray&>(a).Value(i);
            if (!finite(f)) return std::unexpected("non-finite");
            return ColumnData::f32(f);
        }
        case K::Float16: {
            const float f = arrow::util::Float16::FromBits(static_cast<const arrow::HalfFloatArray&>(a).Value(i)).ToFloat();
            if (!finite(f)) return std::unexpected("non-finite");
            return ColumnData::f32(f);
        }
        case K::Float64: {
            const double f = static_cast<const arrow::DoubleArray&>(a).Value(i);
            if (!finite(f)) return std::unexpected("non-finite");
            return ColumnData::f64(f);
        }
        case K::UInt64Decimal20_0:
            // Going through the unsigned type keeps large values positive in 128 bits, and all of
            // them fit 20 digits, so no check is needed.
            return ColumnData::numeric(tds::Numeric{static_cast<i128>(static_cast<const arrow::UInt64Array&>(a).Value(i)), 0});
        case K::Decimal32: return decimal_cell(s, arrow::Decimal32(static_cast<const arrow::Decimal32Array&>(a).GetValue(i)).value());
        case K::Decimal64: return decimal_cell(s, arrow::Decimal64(static_cast<const arrow::Decimal64Array&>(a).GetValue(i)).value());
        case K::Decimal128: {
            const arrow::Decimal128 d(static_cast<const arrow::Decimal128Array&>(a).GetValue(i));
            // The high half carries the sign and the low half is unsigned, so joining them
            // restores the value: for -1 both halves are all ones.
            return decimal_cell(s, (static_cast<i128>(d.high_bits()) << 64) | d.low_bits());
        }
        case K::Decimal256: {
            const arrow::Decimal256 d(static_cast<const arrow::Decimal256Array&>(a).GetValue(i));
            const auto w = d.little_endian_array();
            // The value fits 128 bits only if the upper two words repeat the sign bit of w[1]. For
            // 2^127 that bit is set but w[2] is 0, so it is refused; -1 has all four words full of
            // ones and passes.
            const std::uint64_t ext = static_cast<std::int64_t>(w[1]) < 0 ? ~0ull : 0;
            if (w[2] != ext || w[3] != ext) return std::unexpected("decimal256 range");
            return decimal_cell(s, static_cast<i128>((static_cast<u128>(w[1]) << 64) | w[0]));
        }
        case K::Utf8:
        case K::LargeUtf8:
        case K::Utf8View: {
            std::string_view v = s.kind == K::Utf8        ? static_cast<const arrow::StringArray&>(a).GetView(i)
                                 : s.kind == K::LargeUtf8 ? static_cast<const arrow::LargeStringArray&>(a).GetView(i)
                                                          : static_cast<const arrow::StringViewArray&>(a).GetView(i);
            if (!arrow::util::ValidateUTF8(v)) return std::unexpected("utf8");
            return ColumnData::string(std::string(v));
        }
        case K::Binary:
        case K::LargeBinary:
        case K::BinaryView:
        case K::FixedSizeBinary: {
            std::string_view v = s.kind == K::Binary        ? static_cast<const arrow::BinaryArray&>(a).GetView(i)
                                 : s.kind == K::LargeBinary ? static_cast<const arrow::LargeBinaryArray&>(a).GetView(i)
                                 : s.kind == K::BinaryView  ? static_cast<const arrow::BinaryViewArray&>(a).GetView(i)
                                                            : static_cast<const arrow::FixedSizeBinaryArray&>(a).GetView(i);
            // A fixed-size value must match the length exactly, while a varying one may be shorter
            // and the max form has no limit here. With length 16, 15 bytes are refused for the
            // first and accepted for the second.
            if (s.kind == K::FixedSizeBinary ? v.size() != s.length : (!s.max && v.size() > s.length)) return std::unexpected("binary length");
            return ColumnData::binary(std::vector<std::uint8_t>(v.begin(), v.end()));
        }
        case K::Date32: {
            // Widened before the addition, because a day count near the 32-bit maximum would
            // overflow.
            const i128 d = static_cast<i128>(i32()) + 719162;
            if (d < 0 || d > 3652058) return std::unexpected("date range");
            return ColumnData::date(tds::Date{static_cast<std::uint32_t>(d)});
        }
        case K::Date64: {
            // One millisecond is 10,000 ticks. A Date64 that is not at midnight keeps its time of
            // day.
            auto dt = datetime2_of(static_cast<i128>(i64()) * 10'000);
            if (!dt) return std::unexpected(dt.error());
            return ColumnData::datetime2(*dt);
        }
        case K::TimestampSecond:
        case K::TimestampMillisecond:
        case K::TimestampMicrosecond:
        case K::TimestampNanosecond: {
            const i128 v = i64();
            // The three coarser units convert exactly; nanoseconds alone can lose digits and so
            // can fail before the date range is looked at.
            std::expected<i128, std::string> ticks = s.kind == K::TimestampSecond        ? v * 10'000'000
                                                     : s.kind == K::TimestampMillisecond ? v * 10'000
                                                     : s.kind == K::TimestampMicrosecond ? v * 10
                                                                                         : nanos_ticks(s, v);
            if (!ticks) return std::unexpected(ticks.error());
            auto dt = datetime2_of(*ticks);
            if (!dt) return std::unexpected(dt.error());
            return ColumnData::datetime2(*dt);
        }
        case K::Time32Second:
        case K::Time32Millisecond:
        case K::Time64Microsecond:
        case K::Time64Nanosecond: {
            const i128 v = (s.kind == K::Time32Second || s.kind == K::Time32Millisecond) ? i32() : i64();
            // The number of fractional digits in the unit. The value 9 stands for nanoseconds and
            // sends them on to the tick conversion, while the other units keep their own count and
            // scale.
            const int scale = s.kind == K::Time32Second ? 0 : s.kind == K::Time32Millisecond ? 3 : s.kind == K::Time64Microsecond ? 6 : 9;
            // The end of the day is excluded: for milliseconds, 86,399,999 passes and 86,400,000
            // does not.
            if (v < 0 || v >= 86400 * pow10(scale)) return std::unexpected("time range");
            if (scale != 9) return ColumnData::time(tds::Time{static_cast<std::uint64_t>(v), static_cast<std::uint8_t>(scale)});
            auto ticks = nanos_ticks(s, v);
            if (!ticks) return std::unexpected(ticks.error());
            // Rounding can push a valid time past the day: 86,399,999,999,950 ns is in range but
            // rounds up to 864,000,000,000 ticks, so the limit is tested again.
            if (*ticks >= 864'000'000'000) return std::unexpected("time range");
            return ColumnData::time(tds::Time{static_cast<std::uint64_t>(*ticks), 7});
        }
        default: return std::unexpected("offset kinds are not modelled here");
    }
}

}  // namespace

tds::MetaDataColumn oracle_metadata(const CellSpec& spec) {
    return tds::MetaDataColumn{tds::ColumnBaseMetaData{static_cast<std::uint16_t>(spec.nullable ? 1 : 0), type_of(spec)}, spec.name};
}

std::expected<std::vector<std::uint8_t>, std::string> oracle_rows(std::span<const BoundColumn> columns, std::size_t start,
                                                                  std::size_t count) {
    std::vector<tds::MetaDataColumn> meta;
    for (const auto& c : columns) meta.push_back(oracle_metadata(c.spec));
    std::vector<std::uint8_t> out;
    // Rows are numbered within the whole batch, so an error text names the batch row and not the
    // row in the range. A count of 0 gives an empty result.
    for (std::size_t r = start; r < start + count; ++r) {
        auto row = tds::TokenRow::with_capacity(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            auto v = cell(columns[c], static_cast<std::int64_t>(r));
            if (!v) return std::unexpected(std::format("row {} column {}: {}", r, c, v.error()));
            row.push(std::move(*v));
        }
        // Each call appends one ROW token and its cells to out, which makes the order of this loop
        // the order of the payload.
        if (auto e = tds::encode_token_row(std::move(row), out, meta); !e) return std::unexpected(e.error().display());
    }
    return out;
}

}  // namespace quorvel::arrow_mssql::direct::testing
