// date, time(n), datetime2(n) and datetimeoffset(n) cells: a length byte, the time increments in
// w bytes (w = 3, 4 or 5 by scale), the day number in 3 bytes, the offset in 2; 0x00 for null. Every
// value is brought to the column's scale by the client's one rule (tds::time_at_scale), so both
// write paths give the same bytes.
#include <format>

#include "arrow_mssql/write/direct/types/cells.hpp"
#include "arrow_mssql/write/direct/types/family.hpp"
#include "arrow_mssql/write/direct/types/temporal/value.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

// The width has to hold a full day of increments: at scale 2 that is 8,640,000, which fits 3
// bytes; at scale 4 it is 864,000,000, which fits 4; at scale 7 it is 864,000,000,000, which needs
// 5.
std::size_t time_width(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

bool is_offset(BoundKind k) {
    return k == BoundKind::TimestampSecondOffset || k == BoundKind::TimestampMillisecondOffset ||
           k == BoundKind::TimestampMicrosecondOffset || k == BoundKind::TimestampNanosecondOffset;
}

// One converted value, ready to be written.
struct Cell {
    // Whole cell including its length byte, so put_cell stores length - 1.
    std::size_t length = 0;
    std::uint32_t day = 0;
    // Time since midnight, counted in units of the scale that width was chosen for.
    std::uint64_t increments = 0;
    std::uint8_t width = 0;   // time width; 0 for a date
    std::uint8_t extra = 0;   // bytes after the increments: 3 (day), 5 (day and offset), 0 (time)
    // Minutes from UTC, written just when extra is 5.
    std::int16_t offset = 0;
};

// The full route: takes any temporal kind, and reports a bad value as an error carrying the row.
// The fast functions below cover the common kinds and leave the rest to this one, so for a value
// that both accept, the cell must come out the same.
std::expected<Cell, DirectError> convert_any(const CellSpec& s, std::int64_t v, std::size_t row) {
    switch (s.kind) {
        case BoundKind::Date32: {
            // Nothing is lost in the cast, as values_of reads Date32 from a 32-bit array.
            auto d = date32_to_day_number(s, row, static_cast<std::int32_t>(v));
            if (!d) return std::unexpected(std::move(d.error()));
            return Cell{4, d->days, 0, 0, 3, 0};
        }
        case BoundKind::Time32Second:
        case BoundKind::Time32Millisecond:
        case BoundKind::Time64Microsecond:
        case BoundKind::Time64Nanosecond: {
            // An absent conversion is a fault of the column's setup and not of a value, hence the
            // payload error; the call below would otherwise go through an empty function.
            if (!s.time_conversion) return std::unexpected(invalid_payload("direct time column has no time conversion"));
            auto t = s.time_conversion(v, row);
            if (!t) return std::unexpected(std::move(t.error()));
            // Rescaling comes before the width is taken, because the width depends on the final
            // scale. Without a planned scale the conversion's own scale stays.
            if (s.scale) *t = tds::time_at_scale(*t, *s.scale);
            const auto w = static_cast<std::uint8_t>(time_width(t->scale));
            return Cell{static_cast<std::size_t>(w) + 1, 0, t->increments, w, 0, 0};
        }
        default: break;
    }
    tds::DateTime2 dt;
    std::int16_t offset = 0;
    if (s.kind == BoundKind::Date64) {
        auto r = date64_to_datetime2(s, row, v);
        if (!r) return std::unexpected(std::move(r.error()));
        dt = *r;
    } else if (is_offset(s.kind)) {
        if (!s.offset_conversion) return std::unexpected(invalid_payload("direct datetimeoffset column has no timezone conversion"));
        auto r = s.offset_conversion(v, row);
        if (!r) return std::unexpected(std::move(r.error()));
        dt = r->datetime2;
        offset = r->offset;
    } else {
        // Every kind not handled above ends here, including the plain nanosecond timestamps, so a
        // new kind needs its own case or a datetime2 conversion.
        if (!s.datetime2_conversion) return std::unexpected(invalid_payload("direct timestamp column has no datetime2 conversion"));
        auto r = s.datetime2_conversion(v, row);
        if (!r) return std::unexpected(std::move(r.error()));
        dt = *r;
    }
    if (s.scale) dt.time = tds::time_at_scale(dt.time, *s.scale);
    const auto w = static_cast<std::uint8_t>(time_width(dt.time.scale));
    // The day takes 3 bytes and the offset 2 more. At scale 7 a datetime2 cell is 5 + 1 + 3 = 9
    // bytes and a datetimeoffset cell 5 + 1 + 5 = 11.
    const std::uint8_t extra = is_offset(s.kind) ? 5 : 3;
    return Cell{static_cast<std::size_t>(w) + 1 + extra, dt.date.days, dt.time.increments, w, extra, offset};
}

// Units that turn into 100 ns ticks by a plain multiplication. Nanoseconds are finer than a tick
// and would need a division, so they take the full route.
template <BoundKind K>
constexpr bool kInlineTimestamp = K == BoundKind::TimestampSecond || K == BoundKind::TimestampMillisecond ||
                                  K == BoundKind::TimestampMicrosecond;
// 100 ns ticks per unit of an inline timestamp kind, and the values that stay inside 0001..9999.
template <BoundKind K>
constexpr std::int64_t kTicksPerUnit = K == BoundKind::TimestampSecond ? 10'000'000 : K == BoundKind::TimestampMillisecond ? 10'000 : 10;
// Midnight of 0001-01-01 relative to 1970, which is 719,162 days before it. For seconds this is
// -62,135,596,800; finer units scale it up.
template <BoundKind K>
constexpr std::int64_t kLowest = -62'135'596'800'0000000 / kTicksPerUnit<K>;
// The dividend is the first tick of the year 10000, so one unit less is the last value allowed:
// 253,402,300,799 for seconds.
template <BoundKind K>
constexpr std::int64_t kHighest = (253'402'300'800'0000000 / kTicksPerUnit<K>) - 1;

// What the inline timestamps need of their column: its scale and the cell length at that scale.
struct TimestampForm {
    // A column without a scale is treated as scale 7, whose time part takes 5 bytes.
    std::uint8_t scale = 7;
    std::uint8_t width = 5;
    explicit TimestampForm(const CellSpec& s)
        : scale(s.scale.value_or(7)), width(static_cast<std::uint8_t>(time_width(s.scale.value_or(7)))) {}
};

// The cell length of a date or in-range timestamp, known from the range check alone; else kFullRoute.
template <BoundKind K>
[[gnu::always_inline]] inline std::size_t fast_length(std::int64_t v, const TimestampForm& form) {
    // Must accept the same values and give the same length as fast_cell, since the space for each
    // row is reserved from this answer. The 4 is the length byte plus 3 day bytes: datetime2(3)
    // gives 4 + 4 = 8.
    if constexpr (kInlineTimestamp<K>) {
        return v >= kLowest<K> && v <= kHighest<K> ? std::size_t{form.width} + 4 : kFullRoute;
    } else if constexpr (K == BoundKind::Date32) {
        const std::int64_t d = v + kUnixEpochDay;
        return d >= 0 && d < kDayLimit ? 4 : kFullRoute;
    } else {
        return kFullRoute;
    }
}

// Dates and in-range second, millisecond and microsecond timestamps without any failure to build.
template <BoundKind K>
[[gnu::always_inline]] inline bool fast_cell(std::int64_t v, Cell& c, const TimestampForm& form) {
    if constexpr (kInlineTimestamp<K>) {
        constexpr std::int64_t factor = kTicksPerUnit<K>;
        // The range test must precede the multiplication below: inside these limits the tick count
        // fits 64 bits, outside it could overflow.
        if (v < kLowest<K> || v > kHighest<K>) return false;
        const std::int64_t ticks = v * factor;
        constexpr std::int64_t tpd = 864'000'000'000;
        // Division truncates toward zero, so a time before 1970 leaves a negative remainder that
        // is moved to the previous day. One second before the epoch is -10,000,000 ticks: days 0
        // becomes -1 and the time becomes 863,990,000,000, or 23:59:59.
        std::int64_t days = ticks / tpd;
        std::int64_t time = ticks - days * tpd;
        if (time < 0) time += tpd, --days;
        // The time is in ticks, which is scale 7, and is brought to the column's scale here; the
        // day is shifted to count from 0001-01-01.
        c = Cell{std::size_t{form.width} + 4, static_cast<std::uint32_t>(days + kUnixEpochDay),
                 tds::rescale_time_increments(static_cast<std::uint64_t>(time), 7, form.scale), form.width, 3, 0};
        return true;
    } else if constexpr (K == BoundKind::Date32) {
        const std::int64_t d = v + kUnixEpochDay;
        if (d < 0 || d >= kDayLimit) return false;
        c = Cell{4, static_cast<std::uint32_t>(d), 0, 0, 3, 0};
        return true;
    } else {
        // No fast form for times of day, Date64, nanosecond timestamps and the offset kinds; false
        // sends them to convert_any.
        return false;
    }
}

// The bytes of a cell whose ranges are known to hold.
[[gnu::always_inline]] inline void put_cell(std::uint8_t* d, const Cell& c) {
    // Does no checks: the caller must have made sure of c.length bytes at d and of the ranges. A
    // datetimeoffset(7) cell has 10 in byte 0, increments in bytes 1 to 5, the day in 6 to 8 and
    // the offset in 9 and 10.
    d[0] = static_cast<std::uint8_t>(c.length - 1);
    std::size_t at = 1;
    // Width 0 marks a date, which has no time part; extra 0 marks a time, which has no day.
    if (c.width != 0) {
        cells::store_low(d + at, c.increments, c.width);
        at += c.width;
    }
    if (c.extra != 0) {
        cells::store_low(d + at, c.day, 3);
        at += 3;
    }
    if (c.extra == 5) cells::store_u16(d + at, static_cast<std::uint16_t>(c.offset));
}

// Names the column in an error that was built without access to the spec.
DirectError with_field(DirectError e, const CellSpec& s) {
    e.field = DirectField{s.field_index, s.name};
    return e;
}

// The encoder's own range checks, then the bytes.
std::expected<void, DirectError> encode(std::uint8_t* d, const Cell& c, const CellSpec& s) {
    // The day and offset may come from the column's conversion functions, so they are tested again
    // here. put_cell runs after both tests, so a refused cell leaves no bytes behind.
    if (c.extra != 0 && c.day >= kDayLimit)
        return std::unexpected(with_field(invalid_payload(std::format("date day count {} is outside SQL Server date range", c.day)), s));
    // 840 minutes are 14 hours, the widest offset the type allows.
    if (c.extra == 5 && (c.offset < -840 || c.offset > 840))
        return std::unexpected(with_field(
            invalid_payload(std::format("datetimeoffset offset {} minute(s) is outside SQL Server range -840..=840", c.offset)), s));
    put_cell(d, c);
    return {};
}

constexpr const char* kNullMessage = "null value in non-nullable direct temporal column";


// The Arrow values of a temporal array (32-bit for Date32 and Time32, else 64-bit), offset applied.
template <BoundKind K>
auto values_of(const arrow::Array& a) {
    if constexpr (K == BoundKind::Date32 || K == BoundKind::Time32Second || K == BoundKind::Time32Millisecond)
        return a.data()->GetValues<std::int32_t>(1);
    else
        return a.data()->GetValues<std::int64_t>(1);
}

template <BoundKind K>
Measured measure_kind(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    const CellSpec& s = col.spec;
    // Runs just for the range that starts at row 0, so a column measured in several ranges is
    // checked once. It comes before any value is read, so a bad time zone fails even if the rows
    // are null.
    if (first == 0 && count > 0 && s.timezone_check)
        if (auto ok = s.timezone_check(0); !ok) return std::unexpected(std::move(ok.error()));
    const auto* values = values_of<K>(*col.array);
    const TimestampForm form(s);
    return measure_cells(col, first, count, row_lengths, 1, kNullMessage,
                         [values, form](std::int64_t i) { return fast_length<K>(values[i], form); },
                         [&](std::int64_t i, std::size_t r) -> std::expected<std::size_t, DirectError> {
                             auto c = convert_any(s, values[i], r);
                             if (!c) return std::unexpected(std::move(c.error()));
                             return c->length;
                         });
}

template <BoundKind K>
Measured write_kind(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    const CellSpec& s = col.spec;
    // Unlike measuring, each non-empty range repeats the check, with its own first row for the
    // error.
    if (count > 0 && s.timezone_check)
        if (auto ok = s.timezone_check(first_row - t.row_base); !ok) return std::unexpected(std::move(ok.error()));
    const auto* values = values_of<K>(*col.array);
    const TimestampForm form(s);
    return write_cells(col, first_row, count, t, 1, 0, "null temporal", kNullMessage,
                       [values, form](std::int64_t row, std::uint8_t* d, std::size_t room) {
                           Cell c;
                           // Too little room also counts as not fast, so the overrun error is
                           // built in one place, the full route. Nothing has been written to d at
                           // this point.
                           if (!fast_cell<K>(values[row], c, form) || c.length > room) return kFullRoute;
                           put_cell(d, c);
                           return c.length;
                       },
                       [&](std::int64_t row, std::size_t diag, std::uint8_t* d, std::size_t room) -> std::expected<std::size_t, DirectError> {
                           auto c = convert_any(s, values[row], diag);
                           if (!c) return std::unexpected(std::move(c.error()));
                           // encode is not told the room, so the length must be tested before it
                           // is called.
                           if (c->length > room) {
                               // A date has extra 3 just like a datetime2, so it is told apart by
                               // kind first.
                               const char* what = K == BoundKind::Date32 ? "date"
                                                  : c->extra == 0        ? "time"
                                                  : c->extra == 5        ? "datetimeoffset"
                                                                         : "datetime2";
                               return std::unexpected(cell_overrun(what, diag, t.column, c->length, room));
                           }
                           if (auto ok = encode(d, *c, s); !ok) return std::unexpected(std::move(ok.error()));
                           return c->length;
                       });
}

}  // namespace

// Shared by measuring and writing so that both accept the same kinds. Listing a new kind also
// means giving it a case in convert_any and the right integer width in values_of.
#define QV_TEMPORAL_KINDS(X) X(Date32) X(Date64) X(TimestampSecond) X(TimestampMillisecond) X(TimestampMicrosecond) \
    X(TimestampNanosecond) X(Time32Second) X(Time32Millisecond) X(Time64Microsecond) X(Time64Nanosecond)            \
    X(TimestampSecondOffset) X(TimestampMillisecondOffset) X(TimestampMicrosecondOffset) X(TimestampNanosecondOffset)

// The kind is resolved once per call, which lets the per-row code drop the branches of other kinds
// at compile time.
Measured measure_temporal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    switch (col.spec.kind) {
#define X(K) case BoundKind::K: return measure_kind<BoundKind::K>(col, first, count, row_lengths);
        QV_TEMPORAL_KINDS(X)
#undef X
        default: break;
    }
    return std::unexpected(invalid_payload("direct temporal layout cannot measure this column"));
}

// Expects rows sized by measure_temporal; a kind outside the list is refused before anything is
// written.
Measured write_temporal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    switch (col.spec.kind) {
#define X(K) case BoundKind::K: return write_kind<BoundKind::K>(col, first_row, count, t);
        QV_TEMPORAL_KINDS(X)
#undef X
        default: break;
    }
    return std::unexpected(invalid_payload("direct temporal writer cannot encode this column"));
}

}  // namespace quorvel::arrow_mssql::direct
