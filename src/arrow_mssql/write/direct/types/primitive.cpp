// bit, tinyint, smallint, int, bigint, real and float cells: a column of the n-type form (bitn, intn,
// floatn) has a length byte in every cell (0x00 alone for a null), a column of the fixed type has the
// value bytes alone and takes no null.
#include <arrow/util/float16.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <format>

#include "arrow_mssql/write/direct/types/cells.hpp"
#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

// Meant for non-finite input: after the NaN test just the sign is looked at, so a finite value
// would come out as an infinity as well.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

constexpr const char* kNullMessage = "null value in non-nullable direct primitive column";

DirectError null_error(const CellSpec& spec, std::size_t row) {
    return value_error(spec, row, DirectCode::NullInNonNullableColumn, kNullMessage);
}

// Each kind: its array, the cell's value width W, and the value bits to store (checked first).
template <BoundKind K> struct Prim;
// `Values` reads the array's values from hoisted pointers.
template <class ArrowType>
struct Values {
    using T = typename ArrowType::c_type;
    // raw_values() already includes the array's offset, so the index is relative to the slice.
    // Bits below has to add the offset itself, because it starts from the plain buffer.
    const T* v;
    explicit Values(const arrow::Array& a) : v(static_cast<const arrow::NumericArray<ArrowType>&>(a).raw_values()) {}
    T operator[](std::int64_t i) const { return v[i]; }
};
struct Bits {
    const std::uint8_t* v;
    std::int64_t offset;
    explicit Bits(const arrow::Array& a)
        : v(static_cast<const arrow::BooleanArray&>(a).values()->data()), offset(a.offset()) {}
    // Values are packed eight to a byte, lowest bit first. With offset 3 and i = 6 the bit is
    // number 9: byte 9 >> 3 = 1, bit 9 & 7 = 1.
    bool operator[](std::int64_t i) const { return (v[(i + offset) >> 3] >> ((i + offset) & 7)) & 1; }
};

// For kinds whose whole range fits the target type, so there is no fine() or value() and the loops
// skip the check at compile time. EXPR must leave the cell's value in the low W bytes, since the
// writer copies just those.
#define QV_PRIM(KIND, READER, WIDTH, EXPR)                                                           \
    template <> struct Prim<BoundKind::KIND> {                                                       \
        using Reader = READER;                                                                       \
        static constexpr std::size_t W = WIDTH;                                                      \
        static constexpr bool checked = false;                                                       \
        static std::uint64_t bits(const Reader& a, std::int64_t i) { return EXPR; }                 \
    };
// Widths follow the SQL type and not the Arrow one. Int8 takes 2 bytes because tinyint is
// unsigned: -1 is sign-extended to 0xFFFF. UInt16 takes 4 and UInt32 takes 8, as the signed type
// of their own size could not hold 65535 or 4294967295. The inner casts to an unsigned type of the
// cell's width keep the sign bits from spreading past W.
QV_PRIM(Boolean, Bits, 1, a[i] ? 1u : 0u)
QV_PRIM(UInt8, Values<arrow::UInt8Type>, 1, a[i])
QV_PRIM(Int8, Values<arrow::Int8Type>, 2, static_cast<std::uint16_t>(static_cast<std::int16_t>(a[i])))
QV_PRIM(Int16, Values<arrow::Int16Type>, 2, static_cast<std::uint16_t>(a[i]))
QV_PRIM(Int32, Values<arrow::Int32Type>, 4, static_cast<std::uint32_t>(a[i]))
QV_PRIM(UInt16, Values<arrow::UInt16Type>, 4, a[i])
QV_PRIM(Int64, Values<arrow::Int64Type>, 8, static_cast<std::uint64_t>(a[i]))
QV_PRIM(UInt32, Values<arrow::UInt32Type>, 8, a[i])
#undef QV_PRIM

template <> struct Prim<BoundKind::UInt64> {
    using Reader = Values<arrow::UInt64Type>;
    static constexpr std::size_t W = 8;
    static constexpr bool checked = true;
    // The checked kinds split the work: fine() is the cheap test made per cell, and value() is
    // called after it fails, to build the error. The callers take .error() without looking, so
    // value() must fail for exactly the inputs that fine() refuses. Here the limit is 2^63 - 1,
    // the largest bigint.
    static bool fine(const Reader& a, std::int64_t i) { return a[i] <= 9223372036854775807ull; }
    static std::uint64_t bits(const Reader& a, std::int64_t i) { return a[i]; }
    static std::expected<std::uint64_t, DirectError> value(const Reader& a, std::int64_t i, const CellSpec& s,
                                                           std::size_t row) {
        const std::uint64_t v = a[i];
        if (v > 9223372036854775807ull)
            return std::unexpected(value_error(s, row, DirectCode::IntegerOutOfRange,
                                               std::format("Arrow UInt64 value {} does not fit planned SQL Server bigint", v)));
        return v;
    }
};

// Kept out of line and marked cold so that the string formatting does not swell the code that
// finite_bits is inlined into.
[[gnu::cold, gnu::noinline]] DirectError non_finite(double v, const CellSpec& s, std::size_t row) {
    return value_error(s, row, DirectCode::NonFiniteFloat, std::format("non-finite floating point value {} is not supported", float_text(v)));
}

template <class F>
[[gnu::always_inline]] inline std::expected<std::uint64_t, DirectError> finite_bits(F v, const CellSpec& s, std::size_t row) {
    if (!std::isfinite(v)) [[unlikely]]
        return std::unexpected(non_finite(static_cast<double>(v), s, row));
    // A float's 32 bits are zero-extended into the 64-bit result, so the low 4 bytes are the
    // cell's value.
    if constexpr (sizeof(F) == 4) return std::bit_cast<std::uint32_t>(v);
    else return std::bit_cast<std::uint64_t>(v);
}

template <> struct Prim<BoundKind::Float32> {
    using Reader = Values<arrow::FloatType>;
    static constexpr std::size_t W = 4;
    static constexpr bool checked = true;
    static bool fine(const Reader& a, std::int64_t i) { return std::isfinite(a[i]); }
    static std::uint64_t bits(const Reader& a, std::int64_t i) { return std::bit_cast<std::uint32_t>(a[i]); }
    static auto value(const Reader& a, std::int64_t i, const CellSpec& s, std::size_t row) { return finite_bits(a[i], s, row); }
};
template <> struct Prim<BoundKind::Float16> {
    using Reader = Values<arrow::HalfFloatType>;
    static constexpr std::size_t W = 4;
    static constexpr bool checked = true;
    // A half widens to float without loss, and infinities and NaN stay what they are, so the
    // finite test can be made on the widened value. The cell is therefore a 4-byte real.
    static float f(const Reader& a, std::int64_t i) { return arrow::util::Float16::FromBits(a[i]).ToFloat(); }
    static bool fine(const Reader& a, std::int64_t i) { return std::isfinite(f(a, i)); }
    static std::uint64_t bits(const Reader& a, std::int64_t i) { return std::bit_cast<std::uint32_t>(f(a, i)); }
    static auto value(const Reader& a, std::int64_t i, const CellSpec& s, std::size_t row) { return finite_bits(f(a, i), s, row); }
};
template <> struct Prim<BoundKind::Float64> {
    using Reader = Values<arrow::DoubleType>;
    static constexpr std::size_t W = 8;
    static constexpr bool checked = true;
    static bool fine(const Reader& a, std::int64_t i) { return std::isfinite(a[i]); }
    static std::uint64_t bits(const Reader& a, std::int64_t i) { return std::bit_cast<std::uint64_t>(a[i]); }
    static auto value(const Reader& a, std::int64_t i, const CellSpec& s, std::size_t row) { return finite_bits(a[i], s, row); }
};

// Adds this column's cell lengths to row_lengths, where index 0 stands for row `first`. The
// entries must hold valid sums beforehand, as they are added to and not set. After an error, rows
// before the failing one may already have been increased.
template <BoundKind K>
Measured measure(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    using P = Prim<K>;
    const typename P::Reader a(*col.array);
    const Validity valid(*col.array);
    const CellSpec& s = col.spec;
    const std::size_t n = first + count;
    const std::size_t value_len = s.length_prefixed ? P::W + 1 : P::W;
    // A null is expressed by its length byte, so a column without length bytes cannot hold one,
    // even if it is marked nullable.
    const bool takes_null = s.nullable && s.length_prefixed;
    if constexpr (!P::checked) {
        // With no nulls and nothing to check, the length is the same for all rows and the array is
        // not read.
        if (!valid.any()) {
            for (std::size_t r = first; r < n; ++r) row_lengths[r - first] += value_len;
            return {};
        }
        if (takes_null) {
            // No value is looked at: the length is the width, or 1 for a null (the validity bit picks).
            const std::uint8_t* bits = valid.bits;
            for (std::size_t r = first; r < n; ++r) {
                // Validity bits are counted from the start of the bitmap, so the array offset is
                // added first. For a 4-byte int a set bit gives 1 + 1 * 4 = 5 and a clear one
                // gives 1. The bitmap is read here only because valid.any() held above.
                const std::uint64_t k = r + static_cast<std::uint64_t>(valid.offset);
                row_lengths[r - first] += 1 + ((bits[k >> 3] >> (k & 7)) & 1) * P::W;
            }
            return {};
        }
    }
    // Reached by the checked kinds, and by unchecked ones that have nulls but cannot take them.
    for (std::size_t r = first; r < n; ++r) {
        std::size_t len = value_len;
        // The null test comes before the value test: the slot under a null may hold anything, and
        // a NaN there must not fail the batch.
        if (valid.is_null(static_cast<std::int64_t>(r))) {
            if (!takes_null) return std::unexpected(null_error(s, r));
            len = 1;
        } else if constexpr (P::checked) {
            if (!P::fine(a, static_cast<std::int64_t>(r))) [[unlikely]]
                return std::unexpected(std::move(P::value(a, static_cast<std::int64_t>(r), s, r).error()));
        }
        row_lengths[r - first] += len;
    }
    return {};
}

// Writes one column across many rows. Each row has its own cursor into the shared buffer: the cell
// goes to base + cursors[i], and the cursor then moves past it to where the row's next column
// starts. Columns must therefore be written in row order, and the lengths used here must agree
// with those from measure. On an error, earlier rows keep their cells and moved cursors.
template <BoundKind K>
Measured write(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    using P = Prim<K>;
    const typename P::Reader a(*col.array);
    const Validity valid(*col.array);
    const CellSpec& s = col.spec;
    const bool prefixed = s.length_prefixed;
    const bool takes_null = s.nullable && prefixed;
    const std::size_t value_len = prefixed ? P::W + 1 : P::W;
    std::uint8_t* const base = t.base;
    std::size_t* const cursors = t.cursors;
    const std::size_t* const ends = t.ends;
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = static_cast<std::int64_t>(first_row + i);
        const std::size_t at = cursors[i];
        // Unsigned, so the cursor must not lie beyond the row's end, or the room would wrap to a
        // huge number.
        const std::size_t room = ends[i] - at;
        std::uint8_t* d = base + at;
        // The room must cover the length byte and W value bytes even for a null, because the full
        // width is stored either way. A null bigint in a row's last column, with 1 byte of room,
        // fails this test and takes the slower path below, which writes the 0x00 alone.
        if (takes_null && valid.any() && room > P::W) [[likely]] {
            // Without a branch on the null: a null cell is its 0x00 length byte, and the value bytes
            // stored after it lie inside the row's later cells, which are written over them.
            const std::uint64_t k = static_cast<std::uint64_t>(row) + static_cast<std::uint64_t>(valid.offset);
            const std::size_t present = (valid.bits[k >> 3] >> (k & 7)) & 1;
            if constexpr (P::checked) {
                // The value is judged only if present, so a NaN or an oversized integer under a
                // null passes.
                if (present && !P::fine(a, row)) [[unlikely]]
                    return std::unexpected(std::move(P::value(a, row, s, first_row + i - t.row_base).error()));
            }
            const std::uint64_t bits = P::bits(a, row);
            // For a 4-byte int, a present value gives length byte 4 and moves the cursor by 5; a
            // null gives 0 and moves it by 1, so the next column overwrites the value bytes stored
            // here.
            d[0] = static_cast<std::uint8_t>(present * P::W);
            std::memcpy(d + 1, &bits, P::W);
            cursors[i] = at + 1 + present * P::W;
            continue;
        }
        // From here on cells are written with branches: columns without nulls, fixed types, and
        // cells too close to the row's end for the full store.
        if (valid.is_null(row)) {
            if (!takes_null) [[unlikely]]
                return std::unexpected(null_error(s, first_row + i - t.row_base));
            if (room < 1) [[unlikely]]
                return put_null_cell(s, t, i, first_row + i - t.row_base, 1, 0, "null", kNullMessage);
            *d = 0;
            cursors[i] = at + 1;
            continue;
        }
        if constexpr (P::checked) {
            if (!P::fine(a, row)) [[unlikely]]
                return std::unexpected(std::move(P::value(a, row, s, first_row + i - t.row_base).error()));
        }
        const std::uint64_t bits = P::bits(a, row);
        // The room is tested before the first byte goes out, so a cell that is too long does not
        // spill into the next row.
        if (room < value_len) [[unlikely]]
            return std::unexpected(cell_overrun(prefixed ? "nullable primitive" : "fixed-width", first_row + i - t.row_base, t.column,
                                                value_len, room));
        if (prefixed) {
            *d++ = static_cast<std::uint8_t>(P::W);
        }
        // Copies the low W bytes of the 64-bit value, which are its first bytes in memory on a
        // little-endian host; the cell's byte order depends on that.
        std::memcpy(d, &bits, P::W);
        cursors[i] = at + value_len;
    }
    return {};
}

}  // namespace

// One list feeds both switches, so measuring and writing accept the same kinds. A kind added here
// also needs a Prim specialization.
#define QV_PRIM_KINDS(X) X(Boolean) X(UInt8) X(Int8) X(Int16) X(Int32) X(UInt16) X(Int64) X(UInt32) X(UInt64) \
    X(Float32) X(Float16) X(Float64)

// Turns the run-time kind into a template instance once per call, so the loop over the rows
// carries no switch.
Measured measure_primitive(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    switch (col.spec.kind) {
#define X(K) case BoundKind::K: return measure<BoundKind::K>(col, first, count, row_lengths);
        QV_PRIM_KINDS(X)
#undef X
        default: break;
    }
    return std::unexpected(DirectError{false, DirectCode::DirectEncodingUnsupportedBatch,
                                       std::format("direct primitive layout cannot measure mapping {}", col.spec.family),
                                       std::nullopt, std::nullopt});
}

// Takes the same kinds as measure_primitive; its result relies on the row space that was laid out
// from those lengths.
Measured write_primitive(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    switch (col.spec.kind) {
#define X(K) case BoundKind::K: return write<BoundKind::K>(col, first_row, count, t);
        QV_PRIM_KINDS(X)
#undef X
        default: break;
    }
    return std::unexpected(invalid_payload("direct primitive writer cannot encode this column"));
}

}  // namespace quorvel::arrow_mssql::direct
