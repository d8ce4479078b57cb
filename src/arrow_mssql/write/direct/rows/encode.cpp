/*
 * Writes ROW tokens column by column in blocks of rows, into space whose size was measured
 * beforehand. A geometry callback gives each row of a block its first cell position and its end;
 * every column then writes its cell at the row's cursor and moves the cursor on, so the columns
 * must run in plan order. After a block, each cursor has to stand exactly at its row's end, which
 * catches any difference between measured and written lengths. One caller derives the geometry
 * from measured lengths and writes the token bytes, the other takes it from row offsets of a
 * prepared payload.
 */
#include "arrow_mssql/write/direct/rows/encode.hpp"

#include <algorithm>
#include <format>
#include <optional>

#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

// Rows per block, which also fixes the size of the cursor and end arrays on the stack. A range of
// 600 rows is written as 256, 256 and 88.
constexpr std::size_t kBlockRows = 256;

Measured write_one(const BoundColumn& col, std::size_t first_row, std::size_t count, const CellTarget& t) {
    switch (cell_family(col.spec.kind)) {
        case CellFamily::Primitive: return write_primitive(col, first_row, count, t);
        case CellFamily::UInt64Decimal: return write_uint64_decimal(col, first_row, count, t);
        case CellFamily::Decimal: return write_decimal(col, first_row, count, t);
        case CellFamily::VariableWidth: return write_variable_width(col, first_row, count, t);
        case CellFamily::FixedSizeBinary: return write_fixed_size_binary(col, first_row, count, t);
        case CellFamily::Temporal: return write_temporal(col, first_row, count, t);
    }
    return std::unexpected(invalid_payload("direct column has no cell family"));
}

// Every block of rows: `geometry(b, n, cursors, ends)` gives each row's first cell and end (and may
// write its ROW token byte), then the columns write their cells. Once column c has failed, later
// blocks only write the columns before it, so the failure returned is the first in column order.
template <class Geometry>
std::expected<void, DirectError> write_blocks(ColumnRefs columns, std::size_t first_row, std::size_t row_base, std::size_t count,
                                              std::uint8_t* out, Geometry&& geometry) {
    // Both arrays are indexed within the block and are refilled by geometry for each one; entries
    // from n upwards are not set in a short last block.
    std::size_t cursors[kBlockRows];
    std::size_t ends[kBlockRows];
    std::size_t limit = columns.size();
    std::optional<DirectError> failure;
    for (std::size_t b = 0; b < count; b += kBlockRows) {
        const std::size_t n = std::min(kBlockRows, count - b);
        // Runs for every block still written, even after a column failure, because the columns
        // before the failed one need fresh cursors.
        if (auto ok = geometry(b, n, cursors, ends); !ok) return ok;
        const CellTarget target{out, cursors, ends, 0, row_base};
        for (std::size_t c = 0; c < limit; ++c) {
            // The copy differs only in its column number; it refers to the same cursors, so each
            // column continues where the previous one stopped in every row.
            CellTarget t = target;
            t.column = c;
            // first_row is where the range begins in the bound columns, and b moves it to this
            // block. The target's cursors stay block-relative.
            if (auto ok = write_one(*columns[c], first_row + b, n, t); !ok) {
                failure = std::move(ok.error());
                limit = c;
                break;
            }
        }
        // Once column 0 has failed, no earlier column is left that could change the reported
        // failure.
        if (limit == 0) break;
        // After a failure the remaining columns were not written, so the cursors fall short of the
        // row ends and the check below would report the wrong error.
        if (failure) continue;
        for (std::size_t i = 0; i < n; ++i)
            if (cursors[i] != ends[i]) [[unlikely]]
                return std::unexpected(
                    invalid_payload(std::format("row {} ends at {}, but next row token offset is {}", b + i, cursors[i], ends[i])));
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace

// Places rows back to back in out and appends their offsets, counted from out itself, to offsets.
// Row lengths of 5, 8 and 3 give offsets 0, 5 and 13 and need an out_length of 16. Here columns
// are indexed by batch row, so they must be bound to the whole batch. On failure, out and offsets
// may be left partly filled.
std::expected<void, DirectError> encode_rows_into(ColumnRefs columns, const MeasuredBatch& measured, std::size_t start,
                                                  std::size_t count, std::uint8_t* out, std::size_t out_length,
                                                  std::size_t row_base, tds_client::client::RowOffsets& offsets) {
    if (auto ok = check_measured_range(measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    if (measured.column_count != columns.size())
        return std::unexpected(invalid_payload(std::format("measured column count {} does not match direct plan column count {}",
                                                           measured.column_count, columns.size())));
    // Runs on across blocks, since the callback captures it by reference: each block starts where
    // the last one ended.
    std::size_t pos = 0;
    const std::size_t first_offset = offsets.size();
    offsets.resize(first_offset + count);
    // Taken after the resize, which may move the storage; entries already in offsets stay in
    // front.
    std::size_t* const row_offsets = offsets.data() + first_offset;
    const std::size_t* const row_lengths = measured.row_lengths.data() + start;
    auto placed = write_blocks(columns, start, row_base, count, out,
                               [&](std::size_t b, std::size_t n, std::size_t* cursors, std::size_t* ends) -> std::expected<void, DirectError> {
                                   for (std::size_t i = 0; i < n; ++i) {
                                       const std::size_t len = row_lengths[b + i];
                                       std::size_t end;
                                       if (__builtin_add_overflow(pos, len, &end)) [[unlikely]]
                                           return std::unexpected(invalid_payload("direct encoded length overflowed usize"));
                                       // Tested before anything is written to the row. A zero
                                       // length is refused too, because every row holds at least
                                       // its token byte, and at the end of the payload that byte
                                       // would fall outside it.
                                       if (end > out_length || len == 0) [[unlikely]]
                                           return std::unexpected(invalid_payload(
                                               std::format("row {} ends at {}, outside payload length {}", b + i, end, out_length)));
                                       row_offsets[b + i] = pos;
                                       out[pos] = 0xD1;
                                       // Cells begin right after the token byte. With lengths 5, 8
                                       // and 3 the cursors start at 1, 6 and 14, and the ends are
                                       // 5, 13 and 16.
                                       cursors[i] = pos + 1;
                                       ends[i] = end;
                                       pos = end;
                                   }
                                   return {};
                               });
    if (!placed) return placed;
    // The callback already keeps rows from running past the end; this refuses the opposite case, a
    // buffer longer than its rows, which would leave unwritten bytes after the last one.
    if (pos != out_length)
        return std::unexpected(invalid_payload(std::format("last row ends at {}, but payload length is {}", pos, out_length)));
    return {};
}

// Fills the cells of a payload that already has its token bytes, which this function does not
// write. Both row numbers passed on are 0, so columns must be bound to the range itself, with its
// first row at 0.
std::expected<void, DirectError> write_row_cells(ColumnRefs columns, std::span<const std::size_t> row_offsets,
                                                 std::span<std::uint8_t> payload) {
    const std::size_t rows = row_offsets.size();
    const std::size_t length = payload.size();
    return write_blocks(columns, 0, 0, rows, payload.data(),
                        [&](std::size_t b, std::size_t n, std::size_t* cursors, std::size_t* ends) -> std::expected<void, DirectError> {
                            for (std::size_t i = 0; i < n; ++i) {
                                const std::size_t k = b + i;
                                const std::size_t offset = row_offsets[k];
                                // A row ends where the next one starts, and the last ends with the
                                // payload: offsets 0, 5 and 13 in 16 bytes give ends 5, 13 and 16.
                                const std::size_t end = k + 1 < rows ? row_offsets[k + 1] : length;
                                // Also refuses offsets that repeat or go backwards, so each row
                                // has room for its token byte.
                                if (offset >= end || end > length) [[unlikely]]
                                    return std::unexpected(invalid_payload(
                                        std::format("row {} ends at {}, outside payload length {}", k, end, length)));
                                cursors[i] = offset + 1;
                                ends[i] = end;
                            }
                            return {};
                        });
}

std::expected<tds_client::client::RowOffsets, DirectError> append_range(std::span<const BoundColumn> columns,
                                                                  const MeasuredBatch& measured, std::size_t start,
                                                                  std::size_t count, tds_client::client::RawRowWriter& writer) {
    // The total is computed first because the writer is extended once, by exactly the bytes that
    // encode_rows_into will require to be filled.
    auto total = range_byte_total(measured, start, count);
    if (!total) return std::unexpected(std::move(total.error()));
    std::vector<const BoundColumn*> refs;
    refs.reserve(columns.size());
    // The pointers refer to the caller's columns, which must stay in place until the rows are
    // written.
    for (const auto& c : columns) refs.push_back(&c);
    std::span<std::uint8_t> tail = writer.extend(*total);
    tds_client::client::RowOffsets offsets = writer.offsets_vector();
    // The tail is passed as the output, so the returned offsets count from the first byte of this
    // range and not from the start of the writer's buffer.
    if (auto ok = encode_rows_into(refs, measured, start, count, tail.data(), tail.size(), 0, offsets); !ok)
        return std::unexpected(std::move(ok.error()));
    return offsets;
}

}  // namespace quorvel::arrow_mssql::direct
