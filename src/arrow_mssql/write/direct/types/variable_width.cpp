// nvarchar and varbinary cells, bounded (2-byte length, 0xFFFF for null) or (max) as one PLP chunk
// (0xFFFFFFFFFFFFFFFE, chunk length, data, zero terminator; eight 0xFF for null). Strings are
// measured by counting UTF-16 code units in one validating pass and transcoded straight into place.
#include <format>
#include <limits>

#include "arrow_mssql/write/direct/types/cells.hpp"
#include "arrow_mssql/write/direct/types/family.hpp"
#include "arrow_mssql/write/direct/types/utf.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

// One below the all-ones null marker; stored in the eight-byte total length slot, it leaves the
// chunk length after it as the only field that tells how many data bytes follow.
constexpr std::uint64_t kPlpUnknown = 0xFFFFFFFFFFFFFFFEull;
// In bytes, not code units: 0xFFFF in the two-byte prefix means null, so 65534 is the highest
// length left. For text that is 32767 UTF-16 code units.
constexpr std::size_t kBoundedLimit = 65534;

bool is_string(BoundKind k) { return k == BoundKind::Utf8 || k == BoundKind::LargeUtf8 || k == BoundKind::Utf8View; }

// Whole cell size for L data bytes: 8 for the total length, 4 for the chunk length, L, and 4 for
// the terminator, so L = 6 gives 22. An empty value needs 12, because its zero chunk length
// already acts as the terminator.
std::expected<std::size_t, DirectError> plp_cell_length(std::size_t L) {
    if (L == 0) return 12;
    // The value goes out as a single chunk with a 32-bit length, so anything longer is refused
    // rather than split.
    if (L > 0xFFFFFFFFull)
        return std::unexpected(invalid_payload(std::format("direct variable-width PLP chunk length {} exceeds u32::MAX", L)));
    return L + 16;
}

std::expected<std::size_t, DirectError> bounded_cell_length(std::size_t L) {
    if (L > kBoundedLimit)
        return std::unexpected(invalid_payload(
            std::format("bounded direct variable-width value length {} exceeds TDS row limit {}", L, kBoundedLimit)));
    return L + 2;
}

// The data length L of a value's cell: UTF-16 bytes for text, the bytes themselves for binary.
[[gnu::always_inline]] inline std::expected<std::size_t, DirectError> data_length(const CellSpec& s, bool text, std::string_view v, std::size_t row) {
    if (!text) {
        if (!s.max && v.size() > s.length)
            return std::unexpected(value_error(s, row, DirectCode::ValueTooLong,
                                               std::format("binary value has {} byte(s), exceeding planned {}", v.size(), s.sql_type)));
        return v.size();
    }
    const auto units = utf16_units_inline(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    if (!units)
        return std::unexpected(value_error(s, row, DirectCode::ValueTypeMismatch, "Arrow string value is not valid UTF-8"));
    // Keeps the doubling in the return from wrapping round.
    if (*units > std::numeric_limits<std::size_t>::max() / 2)
        return std::unexpected(invalid_payload("direct variable-width value length overflowed usize"));
    // For text, s.length counts UTF-16 code units, not UTF-8 bytes: a two-byte "é" uses one unit,
    // and a four-byte character above U+FFFF uses two.
    if (!s.max && *units > s.length)
        return std::unexpected(value_error(s, row, DirectCode::ValueTooLong,
                                           std::format("string value has {} UTF-16 code unit(s), exceeding planned {}", *units, s.sql_type)));
    return *units * 2;
}

// Values of offset-based arrays from hoisted pointers; view arrays through their own accessor.
// A null slot reads as empty: measuring reads null slots too, and the view of a null need not
// point anywhere (an offset array's null slot always lies inside its data).
template <class Array>
struct Reader {
    const Array& a;
    // The cast is unchecked. It relies on the switch on spec.kind having picked the Array that
    // matches the column, and the array must outlive the reader, which keeps only a reference.
    explicit Reader(const arrow::Array& array) : a(static_cast<const Array&>(array)) {}
    std::string_view operator()(std::int64_t i) const { return a.IsValid(i) ? a.GetView(i) : std::string_view{}; }
};
template <class Array>
    requires requires(const Array& a) { a.raw_value_offsets(); }
struct Reader<Array> {
    // Arrow has already moved this pointer to the slice's first slot, while the offsets themselves
    // count from the start of data, so index i needs no further adjustment.
    const typename Array::offset_type* offsets;
    const char* data;
    explicit Reader(const arrow::Array& array)
        : offsets(static_cast<const Array&>(array).raw_value_offsets()),
          data(reinterpret_cast<const char*>(static_cast<const Array&>(array).raw_data())) {}
    // Offsets 0, 3, 3, 7 give slot 1 as empty and slot 2 as four bytes starting at 3.
    std::string_view operator()(std::int64_t i) const {
        return std::string_view(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    }
};

constexpr const char* kNullMessage = "null value in non-nullable direct variable-width column";

// Hands measure_cells two ways to size a cell. The first is cheap and can't report an error, so it
// answers kFullRoute for whatever it can't settle; the second repeats the work with full checks
// and yields either the length or a precise error. Where both can answer, they must agree with
// each other and with the size that write returns.
template <class Array>
Measured measure(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    const Reader<Array> read(*col.array);
    const CellSpec& s = col.spec;
    const bool text = is_string(s.kind);
    const bool max = s.max;
    const std::uint64_t bound = s.length;
    return measure_cells(col, first, count, row_lengths, s.max ? 8 : 2, kNullMessage,
                         [read, text, max, bound](std::int64_t i) -> std::size_t {
                             // ASCII text and binary within their bounds; the rest takes the full route.
                             const std::string_view v = read(i);
                             const std::size_t n = v.size();
                             // For text this compares bytes with a limit in code units. That is
                             // enough, as UTF-8 never has fewer bytes than UTF-16 has units. It
                             // can be too strict: "éé" has 4 bytes but 2 units, so for a limit of
                             // 2 it leaves here and is accepted on the full route.
                             if (!max && n > bound) return kFullRoute;
                             if (text && !is_ascii(reinterpret_cast<const std::uint8_t*>(v.data()), n)) return kFullRoute;
                             const std::size_t L = text ? 2 * n : n;
                             // The sums of plp_cell_length and bounded_cell_length, with
                             // kFullRoute in place of an error: "abc" takes 22 bytes in a (max)
                             // column and 8 in a bounded one.
                             if (max) return L == 0 ? 12 : L > 0xFFFFFFFFull ? kFullRoute : L + 16;
                             return L > kBoundedLimit ? kFullRoute : L + 2;
                         },
                         [&](std::int64_t i, std::size_t r) -> std::expected<std::size_t, DirectError> {
                             auto L = data_length(s, text, read(i), r);
                             if (!L) return std::unexpected(std::move(L.error()));
                             return s.max ? plp_cell_length(*L) : bounded_cell_length(*L);
                         });
}

// Like measure, pairs a quick attempt with a full route that can explain a failure. Both write the
// data behind a gap of head bytes, fill in the length fields afterwards and return the size of the
// whole cell.
template <class Array>
Measured write(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    const Reader<Array> read(*col.array);
    const CellSpec& s = col.spec;
    const bool text = is_string(s.kind);
    const bool max = s.max;
    const std::uint64_t bound = s.length;
    const std::size_t head = max ? 12 : 2;  // PLP: total length and chunk length
    return write_cells(col, first_row, count, t, s.max ? 8 : 2, 0xFF, "null variable-width", kNullMessage,
                       [read, text, max, bound, head](std::int64_t row, std::uint8_t* d, std::size_t room) -> std::size_t {
                           const std::string_view v = read(row);
                           const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
                           const std::size_t n = v.size();
                           if (!max && n > bound) return kFullRoute;
                           const std::size_t L = text ? 2 * n : n;
                           if (max ? L > 0xFFFFFFFFull : L > kBoundedLimit) return kFullRoute;
                           // "ab" takes 12 + 4 + 4 = 20 bytes in a (max) column and 2 + 4 = 6 in a
                           // bounded one; an empty (max) value stays at 12.
                           const std::size_t len = head + L + (max && L > 0 ? 4 : 0);
                           if (len > room) return kFullRoute;
                           if (text) {
                               if (!widen_ascii(bytes, n, d + head)) return kFullRoute;
                           } else if (n != 0) {
                               // Skipped for empty values, whose view may hold a null pointer that
                               // memcpy must not receive.
                               std::memcpy(d + head, bytes, n);
                           }
                           if (max) {
                               cells::store_u64(d, kPlpUnknown);
                               cells::store_u32(d + 8, static_cast<std::uint32_t>(L));
                               if (L != 0) cells::store_u32(d + head + L, 0);
                           } else {
                               cells::store_u16(d, static_cast<std::uint16_t>(L));
                           }
                           return len;
                       },
                       [&](std::int64_t row, std::size_t diag, std::uint8_t* d, std::size_t room) -> std::expected<std::size_t, DirectError> {
                           const std::string_view v = read(row);
                           const auto* bytes = reinterpret_cast<const std::uint8_t*>(v.data());
                           const std::size_t n = v.size();
                           const std::size_t head = s.max ? 12 : 2;  // PLP: total length and chunk length
                           const char* what = s.max ? (text ? "PLP nvarchar" : "PLP varbinary") : (text ? "bounded nvarchar" : "bounded varbinary");
                           std::size_t L = n;
                           if (!text) {
                               // Checks the declared length before the room, so a value too long
                               // for its column is reported as such and not as an overrun.
                               auto dl = data_length(s, false, v, diag);
                               if (!dl) return std::unexpected(std::move(dl.error()));
                               const std::size_t len = head + n + (s.max && n > 0 ? 4 : 0);
                               if (len > room) return std::unexpected(cell_overrun(what, diag, t.column, len, room));
                               if (n != 0) std::memcpy(d + head, bytes, n);
                           } else if (head + 2 * n + (s.max && n > 0 ? 4 : 0) <= room && widen_ascii(bytes, n, d + head)) {
                               // ASCII written in one pass: as many code units as bytes.
                               L = 2 * n;
                           } else {
                               // Has to succeed before transcode_utf16le runs, which takes valid
                               // UTF-8 for granted. The count also fixes the capacity passed to
                               // it, such as 4 bytes for one character above U+FFFF.
                               auto dl = data_length(s, true, v, diag);
                               if (!dl) return std::unexpected(std::move(dl.error()));
                               L = *dl;
                               const std::size_t len = head + L + (s.max && L > 0 ? 4 : 0);
                               if (len > room) return std::unexpected(cell_overrun(what, diag, t.column, len, room));
                               transcode_utf16le(bytes, n, d + head, L);
                           }
                           // The one-pass ASCII branch hasn't been through data_length, so its
                           // declared limit is tested here; L / 2 turns bytes back into code
                           // units.
                           if (text && !s.max && L / 2 > s.length)
                               return std::unexpected(value_error(s, diag, DirectCode::ValueTooLong,
                                                                  std::format("string value has {} UTF-16 code unit(s), exceeding planned {}", L / 2, s.sql_type)));
                           if (s.max) {
                               // Called for its range check alone: without it the cast to 32 bits
                               // could drop high bits of L.
                               if (auto ok = plp_cell_length(L); !ok) return std::unexpected(std::move(ok.error()));
                               cells::store_u64(d, kPlpUnknown);
                               cells::store_u32(d + 8, static_cast<std::uint32_t>(L));
                               if (L == 0) return head;
                               cells::store_u32(d + head + L, 0);
                               return head + L + 4;
                           }
                           // The same guard for the 16-bit prefix, which also keeps a length from
                           // being stored as the null marker.
                           if (auto ok = bounded_cell_length(L); !ok) return std::unexpected(std::move(ok.error()));
                           cells::store_u16(d, static_cast<std::uint16_t>(L));
                           return head + L;
                       });
}

}  // namespace

// The kind picks the concrete array class, which the readers then cast to without a check. Any
// kind not listed ends in an error.
Measured measure_variable_width(const BoundColumn& col, std::size_t first, std::size_t count, std::size_t* row_lengths) {
    switch (col.spec.kind) {
        case BoundKind::Utf8: return measure<arrow::StringArray>(col, first, count, row_lengths);
        case BoundKind::LargeUtf8: return measure<arrow::LargeStringArray>(col, first, count, row_lengths);
        case BoundKind::Utf8View: return measure<arrow::StringViewArray>(col, first, count, row_lengths);
        case BoundKind::Binary: return measure<arrow::BinaryArray>(col, first, count, row_lengths);
        case BoundKind::LargeBinary: return measure<arrow::LargeBinaryArray>(col, first, count, row_lengths);
        case BoundKind::BinaryView: return measure<arrow::BinaryViewArray>(col, first, count, row_lengths);
        default: break;
    }
    return std::unexpected(DirectError{false, DirectCode::DirectEncodingUnsupportedBatch,
                                       std::format("direct nvarchar layout cannot measure mapping {}", col.spec.family),
                                       std::nullopt, std::nullopt});
}

// Has to pair the same kinds with the same array classes as measure_variable_width, or a column
// could be measured in one way and written in another.
Measured write_variable_width(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    switch (col.spec.kind) {
        case BoundKind::Utf8: return write<arrow::StringArray>(col, first_row, count, t);
        case BoundKind::LargeUtf8: return write<arrow::LargeStringArray>(col, first_row, count, t);
        case BoundKind::Utf8View: return write<arrow::StringViewArray>(col, first_row, count, t);
        case BoundKind::Binary: return write<arrow::BinaryArray>(col, first_row, count, t);
        case BoundKind::LargeBinary: return write<arrow::LargeBinaryArray>(col, first_row, count, t);
        case BoundKind::BinaryView: return write<arrow::BinaryViewArray>(col, first_row, count, t);
        default: break;
    }
    return std::unexpected(invalid_payload("direct variable-width writer cannot encode this column"));
}

}  // namespace quorvel::arrow_mssql::direct
