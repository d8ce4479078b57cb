#include "arrow_mssql/write/direct/rows/encode.hpp"

#include <algorithm>
#include <format>

#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {
namespace {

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

}  // namespace

std::expected<void, DirectError> encode_rows_into(std::span<const BoundColumn> columns, const MeasuredBatch& measured,
                                                  std::size_t start, std::size_t count, std::uint8_t* out,
                                                  std::size_t out_length, std::size_t row_base,
                                                  std::vector<std::size_t>& offsets) {
    if (auto ok = check_measured_range(measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    if (measured.column_count != columns.size())
        return std::unexpected(invalid_payload(std::format("measured column count {} does not match direct plan column count {}",
                                                           measured.column_count, columns.size())));
    const std::size_t C = columns.size();
    std::size_t cursors[kBlockRows];
    std::size_t ends[kBlockRows];
    std::size_t pos = 0;
    offsets.reserve(offsets.size() + count);
    for (std::size_t b = 0; b < count; b += kBlockRows) {
        const std::size_t n = std::min(kBlockRows, count - b);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t len = measured.row_lengths[start + b + i];
            std::size_t end;
            if (__builtin_add_overflow(pos, len, &end)) return std::unexpected(invalid_payload("direct encoded length overflowed usize"));
            if (end > out_length || len == 0)
                return std::unexpected(invalid_payload(std::format("row {} ends at {}, outside payload length {}", b + i, end, out_length)));
            offsets.push_back(pos);
            out[pos] = 0xD1;
            cursors[i] = pos + 1;
            ends[i] = end;
            pos = end;
        }
        const CellTarget target{out, cursors, measured.cell_lengths.data() + (start + b) * C, C, 0, row_base};
        for (std::size_t c = 0; c < C; ++c) {
            CellTarget t = target;
            t.column = c;
            if (auto ok = write_one(columns[c], start + b, n, t); !ok) return std::unexpected(std::move(ok.error()));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (cursors[i] != ends[i])
                return std::unexpected(invalid_payload(std::format("row {} ends at {}, but next row token offset is {}", b + i, cursors[i], ends[i])));
    }
    if (pos != out_length)
        return std::unexpected(invalid_payload(std::format("last row ends at {}, but payload length is {}", pos, out_length)));
    return {};
}

std::expected<tds_client::client::RawBulkRows, DirectError> encode_range_payload(std::span<const BoundColumn> columns,
                                                                                const MeasuredBatch& measured,
                                                                                std::size_t start, std::size_t count) {
    auto total = range_byte_total(measured, start, count);
    if (!total) return std::unexpected(std::move(total.error()));
    std::vector<std::uint8_t> payload(*total);
    std::vector<std::size_t> offsets;
    if (auto ok = encode_rows_into(columns, measured, start, count, payload.data(), payload.size(), start, offsets); !ok)
        return std::unexpected(std::move(ok.error()));
    return validate_row_token_offsets(std::move(payload), std::move(offsets));
}

std::expected<std::vector<std::size_t>, DirectError> append_range(std::span<const BoundColumn> columns,
                                                                  const MeasuredBatch& measured, std::size_t start,
                                                                  std::size_t count, tds_client::client::RawRowWriter& writer) {
    auto total = range_byte_total(measured, start, count);
    if (!total) return std::unexpected(std::move(total.error()));
    std::span<std::uint8_t> tail = writer.extend(*total);
    std::vector<std::size_t> offsets;
    if (auto ok = encode_rows_into(columns, measured, start, count, tail.data(), tail.size(), 0, offsets); !ok)
        return std::unexpected(std::move(ok.error()));
    return offsets;
}

}  // namespace quorvel::arrow_mssql::direct
