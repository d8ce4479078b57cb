/*
 * Converts the log's text forms into typed values, and dates and timestamps back into text. The
 * date and time parsers share a cursor: read_int and expect move a position forward through the
 * text, so they must be called in the order of the text, and the public functions then check that
 * nothing is left over. Days and microseconds both count from 1970-01-01. parse_partition_value
 * picks a parser by column type and wraps the result in an Arrow scalar; text that does not fit
 * the type ends in an error and not in a default value.
 */
#include "table_formats/delta/kernel/values.hpp"

#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/util/decimal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel::delta::kernel {
namespace {

// Reads a signed decimal integer of at least min_digits digits at pos.
bool read_int(std::string_view s, size_t& pos, int64_t& out, size_t min_digits, size_t max_digits, bool allow_sign) {
    bool neg = false;
    if (allow_sign && pos < s.size() && (s[pos] == '-' || s[pos] == '+')) {
        neg = s[pos] == '-';
        ++pos;
    }
    size_t start = pos;
    int64_t v = 0;
    // max_digits ends the loop without failing, so surplus digits are left for the next step to
    // refuse: in "2024-123-01" the month reads as 12 and the following expect meets '3' where it
    // wants '-'. The callers' limit of six digits also keeps v far from overflow.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < max_digits) {
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos - start < min_digits) return false;
    out = neg ? -v : v;
    return true;
}

// On a mismatch the position stays where it was, so this also serves to test for optional
// characters.
bool expect(std::string_view s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

std::optional<int64_t> days_from_civil(int64_t y, int64_t m, int64_t d) {
    using namespace std::chrono;
    // std::chrono::year holds -32767..32767; a wider year would wrap into a wrong date (and, in
    // microseconds, past int64).
    if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
    // Catches days that the month does not have, such as 2023-02-29, which the range test above
    // lets through.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd).time_since_epoch().count();
}

std::optional<int64_t> parse_date_prefix(std::string_view s, size_t& pos) {
    int64_t y = 0, m = 0, d = 0;
    // The year takes four to six digits and a sign, month and day one or two digits, so "2024-1-5"
    // is accepted.
    if (!read_int(s, pos, y, 4, 6, true) || !expect(s, pos, '-') || !read_int(s, pos, m, 1, 2, false) ||
        !expect(s, pos, '-') || !read_int(s, pos, d, 1, 2, false)) {
        return std::nullopt;
    }
    return days_from_civil(y, m, d);
}

template <class T>
Result<std::shared_ptr<arrow::Scalar>> integer(std::string_view text, const char* name) {
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The value is read at full int64 width and then compared with the target's limits, so "300"
    // for a byte column is an error and not a truncated number. The pointer test refuses trailing
    // text such as "12x"; from_chars itself refuses a leading '+' or space.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < std::numeric_limits<typename T::ValueType>::min() ||
        v > std::numeric_limits<typename T::ValueType>::max()) {
        return fail(ErrorKind::InvalidLog, "partition value \"" + std::string(text) + "\" is not a valid " + name);
    }
    return std::shared_ptr<arrow::Scalar>(std::make_shared<T>(static_cast<typename T::ValueType>(v)));
}

std::optional<double> parse_double(std::string_view text) {
    if (text == "NaN") return std::nan("");
    // from_chars accepts no leading '+', so "+Infinity" needs a test of its own. For the same
    // reason "+1.5" gives none, as does a number outside the range of double, such as "1e999".
    if (text == "Infinity" || text == "+Infinity" || text == "inf") return INFINITY;
    if (text == "-Infinity" || text == "-inf") return -INFINITY;
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string format_date(int32_t days) {
    using namespace std::chrono;
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string format_timestamp_micros(int64_t micros, bool utc) {
    using namespace std::chrono;
    auto tp = sys_time<microseconds>(microseconds(micros));
    // floor rounds toward the past, which times before 1970 need: -1 microsecond falls on day -1
    // with 23:59:59.999999 left over. Truncation would give day 0 and a negative time of day.
    auto day = floor<std::chrono::days>(tp);
    hh_mm_ss hms(tp - day);
    char buf[48];
    std::snprintf(buf, sizeof buf, "T%02ld:%02ld:%02ld.%06ld%s", static_cast<long>(hms.hours().count()),
                  static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                  static_cast<long>(hms.subseconds().count()), utc ? "Z" : "");
    return format_date(static_cast<int32_t>(day.time_since_epoch().count())) + buf;
}

std::optional<int32_t> parse_date(std::string_view text) {
    size_t pos = 0;
    auto days = parse_date_prefix(text, pos);
    if (!days || pos != text.size() || *days < INT32_MIN || *days > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*days);
}

std::optional<int64_t> parse_timestamp_micros(std::string_view s) {
    size_t pos = 0;
    auto days = parse_date_prefix(s, pos);
    if (!days) return std::nullopt;
    // The year limit in days_from_civil keeps the day count below about 13 million, so this
    // product stays near 1.1e18 at most, well inside int64.
    int64_t micros = *days * 86400LL * 1000000LL;
    if (pos == s.size()) return micros;
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    int64_t h = 0, mi = 0, sec = 0;
    if (!read_int(s, pos, h, 2, 2, false) || !expect(s, pos, ':') || !read_int(s, pos, mi, 2, 2, false)) return std::nullopt;
    // Seconds may be left out, so "10:30" means 10:30:00, but a second ':' must be followed by two
    // digits.
    if (expect(s, pos, ':') && !read_int(s, pos, sec, 2, 2, false)) return std::nullopt;
    // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 gives
    // the same value as midnight of the next day.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    int64_t frac = 0;
    if (expect(s, pos, '.')) {
        size_t start = pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are consumed but dropped without rounding, so ".1234567"
            // counts 123456 microseconds. The padding loop below handles the short case: ".5"
            // becomes 500000.
            if (digits < 6) {
                frac = frac * 10 + (s[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        while (digits < 6) {
            frac *= 10;
            ++digits;
        }
    }
    micros += ((h * 60 + mi) * 60 + sec) * 1000000LL + frac;
    if (pos == s.size()) return micros;
    if (s[pos] == 'Z' && pos + 1 == s.size()) return micros;
    if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int64_t oh = 0, om = 0;
        if (!read_int(s, pos, oh, 2, 2, false)) return std::nullopt;
        // The result is ignored because the colon is optional: "+05:30", "+0530" and "+05" are all
        // accepted.
        expect(s, pos, ':');
        if (pos < s.size() && !read_int(s, pos, om, 2, 2, false)) return std::nullopt;
        if (pos != s.size()) return std::nullopt;
        // The text gives local time, so the offset is subtracted to reach UTC: 12:00 with "+02:00"
        // is 10:00, and with "-02:00" it is 14:00.
        return micros - sign * (oh * 60 + om) * 60 * 1000000LL;
    }
    return std::nullopt;
}

Result<std::shared_ptr<arrow::Scalar>> parse_partition_value(const std::optional<std::string>& text, const DataType& type) {
    // The type is resolved before the text is looked at, because a null scalar needs it as well. A
    // column type that is unsupported or not primitive is therefore an error even when the value
    // is null.
    auto arrow_type = to_arrow_type(type, ColumnMappingMode::None, false);
    if (!arrow_type) return std::unexpected(arrow_type.error());
    if (!type.is_primitive()) {
        return fail(ErrorKind::Unsupported, "partition column of type " + type.name() + " is not supported");
    }
    // This holds for string and binary columns too: empty text is a null there and not an empty
    // value.
    if (!text || text->empty()) return arrow::MakeNullScalar(*arrow_type);
    const std::string& t = *text;
    auto bad = [&](const std::string& what) {
        return fail(ErrorKind::InvalidLog, "partition value \"" + t + "\" is not a valid " + what);
    };
    switch (type.kind) {
        case TypeKind::String: return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::StringScalar>(t));
        case TypeKind::Binary: return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::BinaryScalar>(t));
        case TypeKind::Long: return integer<arrow::Int64Scalar>(t, "long");
        case TypeKind::Integer: return integer<arrow::Int32Scalar>(t, "integer");
        case TypeKind::Short: return integer<arrow::Int16Scalar>(t, "short");
        case TypeKind::Byte: return integer<arrow::Int8Scalar>(t, "byte");
        case TypeKind::Float: {
            auto v = parse_double(t);
            if (!v) return bad("float");
            return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::FloatScalar>(static_cast<float>(*v)));
        }
        case TypeKind::Double: {
            auto v = parse_double(t);
            if (!v) return bad("double");
            return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::DoubleScalar>(*v));
        }
        case TypeKind::Boolean: {
            if (t == "true" || t == "TRUE" || t == "True") return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::BooleanScalar>(true));
            if (t == "false" || t == "FALSE" || t == "False") return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::BooleanScalar>(false));
            return bad("boolean");
        }
        case TypeKind::Date: {
            auto d = parse_date(t);
            if (!d) return bad("date");
            return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::Date32Scalar>(*d));
        }
        case TypeKind::Timestamp:
        case TypeKind::TimestampNtz: {
            // Both timestamp kinds use the same parser, so an offset in the text is applied to
            // either; only the Arrow type passed to the scalar can tell them apart.
            auto us = parse_timestamp_micros(t);
            if (!us) return bad(type.name());
            return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::TimestampScalar>(*us, *arrow_type));
        }
        case TypeKind::Decimal: {
            arrow::Decimal128 value;
            int32_t precision = 0, scale = 0;
            if (!arrow::Decimal128::FromString(t, &value, &precision, &scale).ok()) return bad(type.name());
            if (scale != type.scale) {
                // Rescale fails when it would lose digits. For a column of scale 2, "1.5" goes
                // from 15 to 150 and "1.230" from 1230 to 123, but "1.234" is an error.
                auto rescaled = value.Rescale(scale, type.scale);
                if (!rescaled.ok()) return bad(type.name());
                value = *rescaled;
            }
            // Precision is checked after rescaling because rescaling can add digits: "99.5" has
            // three, but at scale 2 it is 9950 and no longer fits precision 3.
            if (!value.FitsInPrecision(type.precision)) return bad(type.name());
            return std::shared_ptr<arrow::Scalar>(std::make_shared<arrow::Decimal128Scalar>(value, *arrow_type));
        }
        case TypeKind::Void: return arrow::MakeNullScalar(arrow::null());
        default: return fail(ErrorKind::Unsupported, "partition column of type " + type.name() + " is not supported");
    }
}

}  // namespace quorvel::delta::kernel
