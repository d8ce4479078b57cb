/*
 * Turns a stream of bytes into write policies and a matching record batch. The policies are drawn
 * first because they decide which column types the planner accepts; then each accepted column is
 * filled, sliced and added, while refused types are skipped. Every choice consumes bytes from the
 * one source, so within a build the same input gives the same batch, and adding or moving a draw
 * changes what existing inputs produce. If nothing can be planned or a builder fails, the batch
 * stays null and only the policies are set.
 */
#include "random_batch.hpp"

#include <arrow/util/decimal.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arrow_mssql/schema/table_mapping.hpp"

namespace quorvel::arrow_mssql::testing {
namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef __int128 i128;

using arrow::TimeUnit;

// The number of cases and the bound of the draw must agree: 0 to 24 have their own case, and 25
// falls to the default, a timestamp without a zone.
std::shared_ptr<arrow::DataType> random_type(ByteSource& s) {
    const TimeUnit::type units[] = {TimeUnit::SECOND, TimeUnit::MILLI, TimeUnit::MICRO, TimeUnit::NANO};
    const char* zones[] = {"", "UTC", "+02:00", "-05:30", "Europe/Paris", "+14:00"};
    switch (s.below(26)) {
        case 0: return arrow::boolean();
        case 1: return arrow::int8();
        case 2: return arrow::int16();
        case 3: return arrow::int32();
        case 4: return arrow::int64();
        case 5: return arrow::uint8();
        case 6: return arrow::uint16();
        case 7: return arrow::uint32();
        case 8: return arrow::uint64();
        case 9: return arrow::float16();
        case 10: return arrow::float32();
        case 11: return arrow::float64();
        // The precision is 1 to 9 and the scale 0 to that precision; one time in four 2 is taken
        // off, so a scale of 0 or 1 turns negative and reaches the negative-scale policy.
        case 12: { const int p = 1 + static_cast<int>(s.below(9)); return arrow::decimal32(p, static_cast<int>(s.below(p + 1)) - (s.one_in(4) ? 2 : 0)); }
        case 13: { const int p = 1 + static_cast<int>(s.below(18)); return arrow::decimal64(p, static_cast<int>(s.below(p + 1))); }
        case 14: { const int p = 1 + static_cast<int>(s.below(38)); return arrow::decimal128(p, static_cast<int>(s.below(p + 1)) - (s.one_in(5) ? 3 : 0)); }
        // Precisions 39 and 40 go beyond SQL Server's limit of 38 on purpose of range: the column
        // may be dropped later if the planner refuses it.
        case 15: { const int p = 1 + static_cast<int>(s.below(40)); return arrow::decimal256(p, static_cast<int>(s.below(p + 1))); }
        case 16: return arrow::utf8();
        case 17: return arrow::large_utf8();
        case 18: return arrow::utf8_view();
        case 19: return arrow::binary();
        case 20: return s.one_in(2) ? arrow::large_binary() : arrow::binary_view();
        case 21: return arrow::fixed_size_binary(1 + static_cast<int>(s.below(20)));
        case 22: return s.one_in(2) ? arrow::date32() : arrow::date64();
        case 23: return arrow::timestamp(units[s.below(4)], zones[s.below(6)]);
        case 24: return s.one_in(2) ? arrow::time32(s.one_in(2) ? TimeUnit::SECOND : TimeUnit::MILLI)
                                    : arrow::time64(s.one_in(2) ? TimeUnit::MICRO : TimeUnit::NANO);
        default: return arrow::timestamp(units[s.below(4)]);
    }
}

// Joins up to 11 random pieces, or 300 to 499 one time in eight. A non-zero max_units caps the
// number of pieces, sometimes at one more than the limit: with 5, a draw of 11 is cut to 5 or 6.
// Zero means no cap.
std::string random_text(ByteSource& s, std::size_t max_units) {
    static const char* pieces[] = {"a", "Z", "0", " ", "\u00e9", "\u4e2d", "\U0001F600", "\U00010348", "\u00ff", "~"};
    std::string out;
    std::size_t n = s.one_in(8) ? 300 + s.below(200) : s.below(12);
    if (max_units != 0) n = std::min<std::size_t>(n, max_units + (s.one_in(10) ? 1 : 0));
    // The cap counts pieces, not UTF-16 units. The two characters beyond the BMP take two units
    // each, so a text within the cap can still be too long for its column.
    for (std::size_t i = 0; i < n; ++i) out += pieces[s.below(10)];
    if (s.one_in(60)) out += "\xC3";  // invalid UTF-8: both paths must refuse it
    return out;
}

// Favours the edges of the precision. For precision 3 the draws give 999, a value below 1000,
// exactly 1000, or in two cases of five any value below 1000; half of the results are then
// negated.
i128 random_unscaled(ByteSource& s, int precision) {
    i128 limit = 1;
    // The exponent stops at 38 because 10^38 still fits in a signed 128-bit integer and 10^39 does
    // not.
    for (int i = 0; i < std::min(precision, 38); ++i) limit *= 10;
    i128 v;
    switch (s.below(5)) {
        case 0: v = limit - 1; break;
        case 1: v = static_cast<i128>(s.below(1000)); break;
        case 2: v = limit; break;  // one past the precision
        default: {
            // Dropping one bit keeps the sign bit of the 128-bit value clear, so the remainder
            // below is never negative.
            const i128 hi = static_cast<i128>(s.u64() >> 1);
            v = ((hi << 64) | s.u64()) % limit;
        }
    }
    return s.one_in(2) ? -v : v;
}

// Returns each bound one time in six. Needs lo <= hi, and hi - lo + 1 must fit in 64 bits. With -1
// and 86400 the span is 86402, so the default case gives -1 to 86400, both ends included.
std::int64_t random_i64(ByteSource& s, std::int64_t lo, std::int64_t hi) {
    switch (s.below(6)) {
        case 0: return lo;
        case 1: return hi;
        case 2: return static_cast<std::int64_t>(s.u64());  // anywhere, usually out of range
        default: return lo + static_cast<std::int64_t>(s.u64() % static_cast<std::uint64_t>(hi - lo + 1));
    }
}

// The type must be the one the builder was made for, since each case casts the builder without a
// check. Errors from Append are returned to the caller, which then gives up the whole batch.
arrow::Status append_value(arrow::ArrayBuilder& b, const arrow::DataType& t, ByteSource& s, std::size_t max_units) {
    using T = arrow::Type;
    // Drawn for every type, also for those that never read it, so each value starts by consuming
    // eight bytes.
    const std::uint64_t raw = s.u64();
    switch (t.id()) {
        case T::BOOL: return static_cast<arrow::BooleanBuilder&>(b).Append((raw & 1) != 0);
        case T::INT8: return static_cast<arrow::Int8Builder&>(b).Append(static_cast<std::int8_t>(raw));
        case T::INT16: return static_cast<arrow::Int16Builder&>(b).Append(static_cast<std::int16_t>(raw));
        case T::INT32: return static_cast<arrow::Int32Builder&>(b).Append(static_cast<std::int32_t>(raw));
        case T::INT64: return static_cast<arrow::Int64Builder&>(b).Append(static_cast<std::int64_t>(raw));
        case T::UINT8: return static_cast<arrow::UInt8Builder&>(b).Append(static_cast<std::uint8_t>(raw));
        case T::UINT16: return static_cast<arrow::UInt16Builder&>(b).Append(static_cast<std::uint16_t>(raw));
        case T::UINT32: return static_cast<arrow::UInt32Builder&>(b).Append(static_cast<std::uint32_t>(raw));
        // One time in three the top bit is cleared, which makes the value fit a bigint; otherwise
        // about half of the values are too large for the checked conversion.
        case T::UINT64: return static_cast<arrow::UInt64Builder&>(b).Append(s.one_in(3) ? raw >> 1 : raw);
        // The mask clears the sign and one exponent bit, so the exponent can never be all ones and
        // the value is finite. 0x7C00 is infinity, which the finite-only float policy has to deal
        // with.
        case T::HALF_FLOAT: return static_cast<arrow::HalfFloatBuilder&>(b).Append(static_cast<std::uint16_t>(s.one_in(30) ? 0x7C00 : raw & 0x7BFF));
        case T::FLOAT: {
            float f = static_cast<float>(static_cast<std::int32_t>(raw)) / 3.0f;
            if (s.one_in(40)) f = std::numeric_limits<float>::quiet_NaN();
            return static_cast<arrow::FloatBuilder&>(b).Append(f);
        }
        case T::DOUBLE: {
            double d;
            std::memcpy(&d, &raw, 8);
            // Random bits can form a NaN or an infinity. Nineteen out of twenty of those become
            // 1.5, so that refusals do not crowd out batches that encode.
            if (!std::isfinite(d) && !s.one_in(20)) d = 1.5;
            return static_cast<arrow::DoubleBuilder&>(b).Append(d);
        }
        case T::DECIMAL32:
        case T::DECIMAL64:
        case T::DECIMAL128:
        case T::DECIMAL256: {
            const auto& dt = static_cast<const arrow::DecimalType&>(t);
            const i128 v = random_unscaled(s, dt.precision());
            // Splits the two's complement value into a signed high and an unsigned low half; -1
            // becomes -1 and 2^64 - 1.
            const auto hi = static_cast<std::int64_t>(v >> 64);
            const auto lo = static_cast<std::uint64_t>(v);
            // The remainder keeps the sign and is at most 999999999 in size, so the narrowing to
            // 32 bits loses nothing. The 64-bit case does the same with 18 digits.
            if (t.id() == T::DECIMAL32) return static_cast<arrow::Decimal32Builder&>(b).Append(arrow::Decimal32(static_cast<std::int32_t>(v % 1000000000)));
            if (t.id() == T::DECIMAL64) return static_cast<arrow::Decimal64Builder&>(b).Append(arrow::Decimal64(static_cast<std::int64_t>(v % 1000000000000000000LL)));
            if (t.id() == T::DECIMAL128) return static_cast<arrow::Decimal128Builder&>(b).Append(arrow::Decimal128(hi, lo));
            arrow::Decimal256 d(arrow::Decimal128(hi, lo));
            if (s.one_in(10)) d = arrow::Decimal256(std::array<std::uint64_t, 4>{0, 0, 1, 0});  // beyond 128 bits
            return static_cast<arrow::Decimal256Builder&>(b).Append(d);
        }
        case T::STRING: return static_cast<arrow::StringBuilder&>(b).Append(random_text(s, max_units));
        case T::LARGE_STRING: return static_cast<arrow::LargeStringBuilder&>(b).Append(random_text(s, max_units));
        case T::STRING_VIEW: return static_cast<arrow::StringViewBuilder&>(b).Append(random_text(s, max_units));
        case T::BINARY: return static_cast<arrow::BinaryBuilder&>(b).Append(random_text(s, max_units));
        case T::LARGE_BINARY: return static_cast<arrow::LargeBinaryBuilder&>(b).Append(random_text(s, max_units));
        case T::BINARY_VIEW: return static_cast<arrow::BinaryViewBuilder&>(b).Append(random_text(s, max_units));
        case T::FIXED_SIZE_BINARY: {
            std::string v(static_cast<std::size_t>(static_cast<const arrow::FixedSizeBinaryType&>(t).byte_width()), 'x');
            for (auto& c : v) c = static_cast<char>(s.u64());
            return static_cast<arrow::FixedSizeBinaryBuilder&>(b).Append(v);
        }
        // The bounds are days and the ones for DATE64 milliseconds of the same span: -719162 *
        // 86400000 is -62135596800000. An unbounded draw is cut to 32 bits here.
        case T::DATE32: return static_cast<arrow::Date32Builder&>(b).Append(static_cast<std::int32_t>(random_i64(s, -719162, 2932896)));
        case T::DATE64: return static_cast<arrow::Date64Builder&>(b).Append(random_i64(s, -62135596800000, 253402300799999));
        case T::TIMESTAMP: {
            const auto unit = static_cast<const arrow::TimestampType&>(t).unit();
            // Zero stands for nanoseconds, where any 64-bit value is used as it is. For the other
            // units the factor scales the bounds in seconds, and f - 1 adds the last fraction: for
            // milliseconds the upper bound is 253402300799999.
            const std::int64_t f = unit == TimeUnit::SECOND ? 1 : unit == TimeUnit::MILLI ? 1000 : unit == TimeUnit::MICRO ? 1000000 : 0;
            const std::int64_t v = f == 0 ? static_cast<std::int64_t>(raw) : random_i64(s, -62135596800 * f, 253402300799 * f + (f - 1));
            // Division truncates toward zero, so 1234 becomes 1200 and -1234 becomes -1200. Such
            // values have no part below 100 ns and can pass the policy that rejects one.
            return static_cast<arrow::TimestampBuilder&>(b).Append(s.one_in(4) && f == 0 ? v / 100 * 100 : v);
        }
        case T::TIME32: {
            const std::int64_t lim = static_cast<const arrow::Time32Type&>(t).unit() == TimeUnit::SECOND ? 86400 : 86400000;
            // A time of day runs from 0 to lim - 1, so both bounds passed here lie one step
            // outside it and test the refusal at either end.
            return static_cast<arrow::Time32Builder&>(b).Append(static_cast<std::int32_t>(random_i64(s, -1, lim)));
        }
        case T::TIME64: {
            const bool nano = static_cast<const arrow::Time64Type&>(t).unit() == TimeUnit::NANO;
            const std::int64_t lim = nano ? 86400000000000 : 86400000000;
            const std::int64_t v = random_i64(s, -1, lim);
            return static_cast<arrow::Time64Builder&>(b).Append(nano && s.one_in(2) ? v / 100 * 100 : v);
        }
        default: return arrow::Status::NotImplemented("type");
    }
}

}  // namespace

// Reads eight bytes, the first as the most significant, and fills up with zeros at the end: a
// source of 01 02 gives 0x0102000000000000. Once it is empty every draw is 0, so below() returns 0
// and one_in() is true.
std::uint64_t ByteSource::u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | (at_ < bytes_.size() ? bytes_[at_++] : 0);
    return v;
}

RandomBatch random_batch(ByteSource& s) {
    RandomBatch out;
    SchemaPolicyOptions& p = out.policies;
    p.string_policy = s.one_in(2) ? StringPolicy::nvarchar_max() : StringPolicy::nvarchar(1 + s.below(40));
    p.binary_policy = s.one_in(2) ? BinaryPolicy::varbinary_max() : BinaryPolicy::varbinary(1 + s.below(40));
    p.timezone_policy = s.one_in(2) ? TimezonePolicy::DateTimeOffset : TimezonePolicy::NormalizeUtcDateTime2;
    // Relies on the enumerators having the values 0 to 2.
    p.nanosecond_policy = static_cast<NanosecondPolicy>(s.below(3));
    p.uint64_policy = s.one_in(2) ? UInt64Policy::Decimal20_0 : UInt64Policy::CheckedBigInt;
    p.decimal_policy = DecimalPolicy::NormalizeNegativeScale;
    p.decimal256_policy = Decimal256Policy::CheckedDowncast;
    p.float_policy = FloatPolicy::RejectNonFinite;
    p.date64_policy = Date64Policy::TimestampDateTime2;
    // Zero tells random_text that the column has no length limit.
    const std::size_t max_units = p.string_policy.kind == StringPolicy::Kind::NVarChar ? p.string_policy.length : 0;

    const std::size_t fields = 1 + s.below(5);
    const std::size_t rows = s.one_in(10) ? 0 : s.below(40);
    // Extra leading rows are built and then sliced off, so half of the batches may hold arrays
    // whose data does not start at offset 0.
    const std::size_t offset = s.one_in(2) ? s.below(5) : 0;
    std::vector<std::shared_ptr<arrow::Field>> schema;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    for (std::size_t f = 0; f < fields; ++f) {
        const bool nullable = !s.one_in(4);
        auto field = arrow::field("f" + std::to_string(f), random_type(s), nullable);
        // The planner gets the index the column would have in the batch, which lags behind f once
        // a type has been refused.
        if (!plan_arrow_field_type(schema.size(), *field, p)) continue;
        auto builder = arrow::MakeBuilder(field->type());
        if (!builder.ok()) continue;
        // Nullable columns get a null about once in 2 to 7 rows. One in twenty of the required
        // columns gets nulls as well, which breaks its own declaration and has to be noticed by
        // the writer.
        const std::uint64_t null_every = nullable ? 2 + s.below(6) : (s.one_in(20) ? 7 : 0);
        for (std::size_t r = 0; r < rows + offset; ++r) {
            arrow::Status st = null_every != 0 && s.one_in(null_every) ? (*builder)->AppendNull()
                                                                      : append_value(**builder, *field->type(), s, max_units);
            if (!st.ok()) return out;
        }
        auto array = (*builder)->Finish();
        if (!array.ok()) return out;
        // Names are given again by position: if the first type is refused, the second column
        // becomes "f0", so names and indexes agree.
        schema.push_back(arrow::field("f" + std::to_string(schema.size()), field->type(), nullable));
        columns.push_back((*array)->Slice(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(rows)));
    }
    if (schema.empty()) return out;
    out.batch = arrow::RecordBatch::Make(arrow::schema(schema), static_cast<std::int64_t>(rows), columns);
    return out;
}

}  // namespace quorvel::arrow_mssql::testing
