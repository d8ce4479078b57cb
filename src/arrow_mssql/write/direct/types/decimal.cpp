// decimal(p,s) cells from Arrow Decimal32/64/128/256: every value is read as a signed 128-bit
// unscaled integer, a negative Arrow scale is multiplied out, and the value is held to p digits.
#include <algorithm>
#include <format>

#include "arrow_mssql/write/direct/types/decimal_cell.hpp"
#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {

// Takes digits from the low end and puts each in front: -105 yields 5, 0, 1 and then the sign.
// Working on the unsigned magnitude also covers the lowest i128, which has no positive
// counterpart, and the do-while gives "0" for zero.
std::string i128_text(i128 v) {
    u128 m = magnitude(v);
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    if (v < 0) s.insert(s.begin(), '-');
    return s;
}

namespace {

DirectError decimal_error(const CellSpec& s, std::size_t row, std::string message) {
    return value_error(s, row, DirectCode::DecimalOutOfRange, std::move(message));
}

// The unscaled value of row i, or the Decimal256 fit failure; `p` is the array's value bytes.
template <BoundKind K>
inline std::expected<i128, DirectError> read_value(const std::uint8_t* p, std::int64_t i, const CellSpec& s, std::size_t row) {
    // The kind is a template argument, so the choice costs nothing per row. The values are copied
    // out with memcpy because a byte pointer promises no alignment for the wider integers.
    if constexpr (K == BoundKind::Decimal32) {
        std::int32_t v;
        std::memcpy(&v, p + i * 4, 4);
        return v;
    } else if constexpr (K == BoundKind::Decimal64) {
        std::int64_t v;
        std::memcpy(&v, p + i * 8, 8);
        return v;
    } else if constexpr (K == BoundKind::Decimal128) {
        i128 v;
        std::memcpy(&v, p + i * 16, 16);
        return v;
    } else {
        std::uint64_t w[4];
        std::memcpy(w, p + i * 32, 32);
        // The value fits in 128 bits only if the upper two words repeat the sign bit of the
        // second. For -1 all four words are all ones and it passes; for 2^127 that sign bit is set
        // while the upper words are zero, so it is refused.
        const std::uint64_t ext = (w[1] >> 63) ? ~0ull : 0ull;
        if (w[2] != ext || w[3] != ext)
            return std::unexpected(decimal_error(s, row, "Arrow Decimal256 value does not fit runtime i128 decimal representation"));
        i128 v;
        std::memcpy(&v, w, 16);
        return v;
    }
}

// The largest magnitude of p digits, for example 99999 for precision 5. A precision above 38 gives
// 0, which lets only the value zero through; precision 0 is refused separately in normalize.
u128 precision_limit(const CellSpec& s) {
    return s.precision == 0 || s.precision > 38 ? 0 : pow10_u128(s.precision) - 1;
}

// Kept out of line so that the text formatting does not swell normalize, which is inlined into the
// cell loops.
[[gnu::cold, gnu::noinline]] DirectError precision_error(i128 v, const CellSpec& s, std::size_t row) {
    return decimal_error(s, row, std::format("decimal value {} does not fit planned precision {}", i128_text(v), s.precision));
}

// Brings the value to a scale of at least 0 and then checks its digits. With scale -2, 123 becomes
// 12300, which passes at precision 5 (limit 99999) and fails at precision 4 (limit 9999).
[[gnu::always_inline]] inline std::expected<i128, DirectError> normalize(i128 v, const CellSpec& s, u128 limit, std::size_t row) {
    // The usual case needs one comparison. Precision 0 is kept out of it because its limit of 0
    // would let the value zero pass.
    if (s.arrow_scale >= 0 && s.precision != 0) [[likely]] {
        if (magnitude(v) > limit) [[unlikely]]
            return std::unexpected(precision_error(v, s, row));
        return v;
    }
    if (s.arrow_scale < 0) {
        // Widened before negating, so that even the lowest 32-bit scale has a positive
        // counterpart.
        const std::int64_t k = -static_cast<std::int64_t>(s.arrow_scale);
        // 10^38 is the largest power of ten below 2^127, so the factor also survives the signed
        // cast further down. The scale alone decides: even the value zero is refused at scale -39.
        if (k > 38)
            return std::unexpected(decimal_error(s, row, std::format("negative decimal scale {} normalization factor overflows", s.arrow_scale)));
        // Checked without a 128-bit overflow builtin (not every runtime library has one).
        const u128 factor = pow10_u128(static_cast<unsigned>(k));
        const u128 max_magnitude = (~u128(0)) >> 1;
        // Dividing the limit instead of multiplying the value finds the overflow before it
        // happens, since signed overflow would be undefined behavior.
        if (magnitude(v) > max_magnitude / factor)
            return std::unexpected(decimal_error(
                s, row, std::format("decimal value {} overflows while normalizing scale {}", i128_text(v), s.arrow_scale)));
        v *= static_cast<i128>(factor);
    }
    // Reached with a negative scale or with precision 0, which refuses every value. After a
    // negative scale, v in the message is the multiplied value.
    if (s.precision == 0 || magnitude(v) > limit)
        return std::unexpected(decimal_error(
            s, row, std::format("decimal value {} does not fit planned precision {}", i128_text(v), s.precision)));
    return v;
}

constexpr const char* kNullMessage = "null value in non-nullable direct decimal column";
constexpr const char* kNullUInt64Message = "null value in non-nullable direct UInt64 decimal20_0 column";

// The normalized value of row i and its cell length.
struct Sized {
    i128 value;
    std::size_t length;
};

// Measuring and writing both go through this reader, so they arrive at the same length for a row.
// The limit and the shortest length depend only on the column and are worked out once.
template <BoundKind K>
struct DecimalReader {
    // raw_values() already includes the array's slice offset, so i counts from the first row of
    // the slice.
    const std::uint8_t* values;
    // A reference into the column, which must outlive the reader.
    const CellSpec& s;
    u128 limit;
    std::size_t min_len;
    explicit DecimalReader(const BoundColumn& col)
        : values(static_cast<const arrow::FixedSizeBinaryArray&>(*col.array).raw_values()),
          s(col.spec),
          limit(precision_limit(col.spec)),
          min_len(decimal_min_cell_length(col.spec.arrow_scale)) {}
    std::expected<Sized, DirectError> operator()(std::int64_t i, std::size_t row) const {
        auto v = read_value<K>(values, i, s, row);
        if (!v) return std::unexpected(std::move(v.error()));
        auto norm = normalize(*v, s, limit, row);
        if (!norm) return std::unexpected(std::move(norm.error()));
        // The scale can ask for a longer cell than the digits do: 5 at scale 12 needs 6 bytes by
        // its digits, but 13 digits of precision need 10, so the cell has 10 and the magnitude is
        // padded with zeros.
        return Sized{*norm, std::max(decimal_cell_length(*norm), min_len)};
    }
};

template <BoundKind K>
Measured measure_kind(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table) {
    const DecimalReader<K> read(col);
    // Finding the length takes the full read and normalization, so a value out of range already
    // fails while measuring. A null counts 1 byte.
    return measure_cells(col, first, count, column, stride, table, 1, kNullMessage,
                         [&](std::int64_t i, std::size_t r) -> std::expected<std::size_t, DirectError> {
                             auto v = read(i, r);
                             if (!v) return std::unexpected(std::move(v.error()));
                             return v->length;
                         });
}

template <BoundKind K>
Measured write_kind(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    const DecimalReader<K> read(col);
    // A null cell is one zero byte, a data length of 0 with no sign or magnitude after it.
    return write_cells(col, first_row, count, t, 1, 0, "null decimal", kNullMessage,
                       [&](std::int64_t row, std::size_t diag, std::size_t m, std::uint8_t* d) -> Measured {
                           auto v = read(row, diag);
                           if (!v) return std::unexpected(std::move(v.error()));
                           // Compared before the first store, so a cell whose length differs from
                           // the measured one leaves the payload untouched.
                           if (m != v->length) return std::unexpected(cell_length_mismatch("decimal", diag, t.column, m, v->length));
                           encode_decimal_cell(d, v->value, v->length);
                           return {};
                       });
}

}  // namespace

// The kind is chosen once per call, not per row. Whatever is not named is read as 32-byte values,
// so only decimal kinds may come here.
Measured measure_decimal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table) {
    switch (col.spec.kind) {
        case BoundKind::Decimal32: return measure_kind<BoundKind::Decimal32>(col, first, count, column, stride, table);
        case BoundKind::Decimal64: return measure_kind<BoundKind::Decimal64>(col, first, count, column, stride, table);
        case BoundKind::Decimal128: return measure_kind<BoundKind::Decimal128>(col, first, count, column, stride, table);
        default: return measure_kind<BoundKind::Decimal256>(col, first, count, column, stride, table);
    }
}

// The cases must match those of measure_decimal: a kind read at another width would give other
// values and lengths than were measured.
Measured write_decimal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    switch (col.spec.kind) {
        case BoundKind::Decimal32: return write_kind<BoundKind::Decimal32>(col, first_row, count, t);
        case BoundKind::Decimal64: return write_kind<BoundKind::Decimal64>(col, first_row, count, t);
        case BoundKind::Decimal128: return write_kind<BoundKind::Decimal128>(col, first_row, count, t);
        default: return write_kind<BoundKind::Decimal256>(col, first_row, count, t);
    }
}

// UInt64 as decimal(20,0): every value fits, so only nulls are checked.
Measured measure_uint64_decimal(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t column, std::size_t stride, std::size_t* table) {
    const std::uint64_t* values = static_cast<const arrow::UInt64Array&>(*col.array).raw_values();
    return measure_cells(col, first, count, column, stride, table, 1, kNullUInt64Message,
                         [&](std::int64_t i, std::size_t) -> std::expected<std::size_t, DirectError> {
                             // Widening to i128 keeps values from 2^63 up positive. The cell has
                             // 6, 10 or 14 bytes: 9999999999999999999 still takes 10, and the
                             // largest UInt64, with 20 digits, takes 14. At scale 0 the shortest
                             // cell is 6 bytes anyway, so no minimum is applied.
                             return decimal_cell_length(static_cast<i128>(values[i]));
                         });
}

Measured write_uint64_decimal(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    const std::uint64_t* values = static_cast<const arrow::UInt64Array&>(*col.array).raw_values();
    return write_cells(col, first_row, count, t, 1, 0, "null UInt64 decimal20_0", kNullUInt64Message,
                       [&](std::int64_t row, std::size_t diag, std::size_t m, std::uint8_t* d) -> Measured {
                           const i128 v = static_cast<i128>(values[row]);
                           const std::size_t len = decimal_cell_length(v);
                           // The length is worked out anew from the value and must agree with the
                           // measured one before anything is stored.
                           if (m != len) return std::unexpected(cell_length_mismatch("UInt64 decimal20_0", diag, t.column, m, len));
                           encode_decimal_cell(d, v, len);
                           return {};
                       });
}

}  // namespace quorvel::arrow_mssql::direct
