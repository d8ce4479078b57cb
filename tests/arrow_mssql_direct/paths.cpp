/*
 * Encodes one Arrow batch into ROW tokens by two separate routes and returns a PathResult from
 * each, so a test can compare bytes or refusals. The token route validates the whole batch, then
 * builds and encodes one row at a time. The direct route measures the batch, cuts it into row
 * ranges and encodes each range twice, checking both results against each other and against the
 * measured length. Errors of the writer go through one helper; failures found by the checks
 * themselves carry a short tag such as "ranges" in the codes field.
 */
#include "paths.hpp"

#include <algorithm>
#include <format>

#include "arrow_mssql/write/direct/rows/append.hpp"
#include "arrow_mssql/write/record_batch.hpp"
#include "tds_client/tds/codec/bulk_load.hpp"

namespace quorvel::arrow_mssql::testing {
namespace {

// Leaves bytes unset and takes the text and codes from the error. When the error carries
// diagnostics, only the first adds its message, row and column; row and column stay unset if that
// finding has none.
PathResult refused(const MssqlWriteError& e) {
    PathResult r{std::nullopt, e.display(), e.diagnostic_codes(), std::nullopt, std::nullopt};
    if (const DiagnosticSet* set = e.diagnostics(); set != nullptr && !set->diagnostics.empty()) {
        const Diagnostic& d = set->diagnostics.front();
        r.error += ": " + d.message;
        if (d.row) r.row = static_cast<std::uint64_t>(*d.row);
        if (d.field) r.column = d.field->name;
    }
    return r;
}

}  // namespace

// A nullable scalar takes the nullable type with a byte width, a non-nullable one the fixed type:
// a nullable Int gives Intn with width 4 and flag 1, a required one Int4 and flag 0. The other
// kinds use one type for both, so there only the flag tells them apart.
tds::MetaDataColumn planned_metadata(const ColumnMapping& m) {
    using tds::FixedLenType;
    using tds::TypeInfo;
    using tds::VarLenType;
    const auto& t = m.mssql_type;
    const bool n = m.mssql_nullable;
    const auto scalar = [&](FixedLenType f, VarLenType v, int w) { return n ? TypeInfo::sized(v, w) : TypeInfo::fixed(f); };
    TypeInfo ty = TypeInfo::fixed(FixedLenType::Int4);
    switch (t.kind) {
        case SqlTypeKind::Bit: ty = scalar(FixedLenType::Bit, VarLenType::Bitn, 1); break;
        case SqlTypeKind::TinyInt: ty = scalar(FixedLenType::Int1, VarLenType::Intn, 1); break;
        case SqlTypeKind::SmallInt: ty = scalar(FixedLenType::Int2, VarLenType::Intn, 2); break;
        case SqlTypeKind::Int: ty = scalar(FixedLenType::Int4, VarLenType::Intn, 4); break;
        case SqlTypeKind::BigInt: ty = scalar(FixedLenType::Int8, VarLenType::Intn, 8); break;
        case SqlTypeKind::Real: ty = scalar(FixedLenType::Float4, VarLenType::Floatn, 4); break;
        case SqlTypeKind::Float: ty = scalar(FixedLenType::Float8, VarLenType::Floatn, 8); break;
        case SqlTypeKind::NVarChar:
            // The length here is in bytes while the mapping counts two-byte units, so nvarchar(40)
            // becomes 80. 0xFFFF marks the max form and must not be doubled.
            ty = TypeInfo::sized(VarLenType::NVarchar, t.length.is_max ? 0xFFFF : 2 * t.length.n, tds::Collation{0x0409, 52});
            break;
        case SqlTypeKind::VarBinary: ty = TypeInfo::sized(VarLenType::BigVarBin, t.length.is_max ? 0xFFFF : t.length.n); break;
        case SqlTypeKind::Binary: ty = TypeInfo::sized(VarLenType::BigBinary, t.binary_length); break;
        case SqlTypeKind::Decimal:
            ty = TypeInfo::precision(VarLenType::Decimaln, 17, t.precision, static_cast<std::uint8_t>(t.scale));
            break;
        case SqlTypeKind::Date: ty = TypeInfo::sized(VarLenType::Daten, 3); break;
        // The time types pass their precision where the integer types pass a byte width.
        case SqlTypeKind::Time: ty = TypeInfo::sized(VarLenType::Timen, t.precision); break;
        case SqlTypeKind::DateTime2: ty = TypeInfo::sized(VarLenType::Datetime2, t.precision); break;
        case SqlTypeKind::DateTimeOffset: ty = TypeInfo::sized(VarLenType::DatetimeOffsetn, t.precision); break;
    }
    return tds::MetaDataColumn{tds::ColumnBaseMetaData{static_cast<std::uint16_t>(n ? 1 : 0), std::move(ty)}, m.mssql_name};
}

PathResult token_path(const WriterPlan& plan, const arrow::RecordBatch& batch, std::span<const tds::MetaDataColumn> target) {
    auto bound = validate_runtime_batch(batch, plan.mappings, plan);
    if (!bound) return refused(bound.error());
    // Values are checked for the whole batch before any row is encoded, so a bad value in the last
    // row refuses the batch up front.
    if (auto ok = validate_batch_values(*bound); !ok) return refused(ok.error());
    std::vector<tds::MetaDataColumn> meta(target.begin(), target.end());
    if (meta.empty())
        for (const auto& m : plan.mappings) meta.push_back(planned_metadata(m));
    std::vector<std::uint8_t> out;
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
        auto row = build_token_row(*bound, static_cast<std::size_t>(r));
        if (!row) return refused(row.error());
        // A failure in the client's encoder drops the rows already encoded and reports no row or
        // column, only the tag "client".
        if (auto e = tds::encode_token_row(std::move(*row), out, meta); !e)
            return PathResult{std::nullopt, e.error().display(), "client"};
    }
    return PathResult{std::move(out), {}, {}};
}

PathResult direct_path(const DirectEncoder& encoder, const arrow::RecordBatch& batch, std::size_t limit) {
    auto measured = measure_direct_batch(encoder, batch);
    if (!measured) return refused(measured.error());
    auto ranges = plan_row_ranges(*measured, limit);
    if (!ranges) return refused(ranges.error());
    std::vector<std::uint8_t> whole;
    tds_client::client::RawRowBuffer in_place;
    std::size_t next_row = 0;
    for (const auto& r : *ranges) {
        // Ranges must be non-empty and start where the last one ended: (0, 10) then (10, 5) moves
        // next_row to 10 and then 15.
        if (r.start_row != next_row || r.row_count == 0) return PathResult{std::nullopt, "ranges do not follow each other", "ranges"};
        next_row += r.row_count;
        auto total = slice_measured_range(*measured, r.start_row, r.row_count);
        if (!total) return refused(total.error());
        // A single row cannot be split, so a range of one row may exceed the limit.
        if (r.row_count > 1 && *total > limit) return PathResult{std::nullopt, "range over the limit", "ranges"};
        auto raw = encode_direct_range(encoder, batch, *measured, r.start_row, r.row_count);
        if (!raw) return refused(raw.error());
        if (raw->payload.size() != *total) return PathResult{std::nullopt, "payload is not the measured length", "ranges"};
        if (auto ok = tds_client::client::validate_raw_bulk_rows(raw->payload, raw->row_offsets); !ok)
            return PathResult{std::nullopt, ok.error().display(), "client"};
        whole.insert(whole.end(), raw->payload.begin(), raw->payload.end());
        // The in-place buffer keeps growing over all ranges, so the size before the append is
        // needed to get this range's share.
        const std::size_t before = in_place.size();
        tds_client::client::RawRowWriter writer(in_place);
        auto offsets = append_direct_rows(encoder, batch, *measured, r.start_row, r.row_count, writer);
        if (!offsets) return refused(offsets.error());
        // The payload holds this range alone, so matching offsets must count from the start of the
        // range, not of the shared buffer.
        if (!std::ranges::equal(*offsets, raw->row_offsets) || in_place.size() - before != *total)
            return PathResult{std::nullopt, "in-place offsets differ from the whole-range payload", "in_place"};
    }
    // Contiguous ranges could still stop early; this catches missing rows at the end.
    if (next_row != static_cast<std::size_t>(batch.num_rows())) return PathResult{std::nullopt, "ranges miss rows", "ranges"};
    // Equal sizes and offsets do not prove equal content, hence the final comparison of all bytes.
    if (!std::ranges::equal(whole, in_place.bytes())) return PathResult{std::nullopt, "in-place bytes differ from the whole-range payload", "in_place"};
    return PathResult{std::move(whole), {}, {}};
}

}  // namespace quorvel::arrow_mssql::testing
