/*
 * Connects the writer to the range planner and the row encoders, turning their DirectError results
 * into MssqlWriteError. Both encoding paths first check that range, measurement, batch and plan
 * belong together, then bind the batch's columns and hand them on with the measured row lengths.
 * One path binds a slice and returns a payload of its own; the other binds the whole batch and
 * writes through the client's writer. The measurement must come from the same batch and plan,
 * since the rows are placed by its lengths.
 */
#include "arrow_mssql/write/direct/rows/append.hpp"

#include <format>

#include "arrow_mssql/write/direct/rows/encode.hpp"
#include "arrow_mssql/write/direct/rows/range.hpp"

namespace quorvel::arrow_mssql {
namespace {

// The checks both encoders run before binding: the range lies in the measurement, and the
// measurement fits the batch and the plan.
std::expected<void, MssqlWriteError> check_range(const DirectEncoder& encoder, const arrow::RecordBatch& batch,
                                                 const MeasuredBatch& measured, std::size_t start, std::size_t count) {
    // The range is checked even when it is empty, so an empty range that starts outside the
    // measurement can still be refused.
    if (auto ok = direct::check_measured_range(measured, start, count); !ok) return std::unexpected(to_write_error(std::move(ok.error())));
    // An empty range has no cells to bind, so the batch and plan comparisons below are not needed
    // for it.
    if (count == 0) return {};
    // Matching counts are necessary but do not prove that the measurement was taken from this
    // batch; passing the right pair is up to the caller.
    if (measured.row_count != static_cast<std::size_t>(batch.num_rows()))
        return std::unexpected(direct_invalid_payload(std::format("measured row count {} does not match runtime batch row count {}",
                                                                  measured.row_count, batch.num_rows())));
    if (measured.column_count != encoder.columns.size())
        return std::unexpected(direct_invalid_payload(std::format("measured column count {} does not match direct plan column count {}",
                                                                  measured.column_count, encoder.columns.size())));
    return {};
}

}  // namespace

std::expected<std::vector<RowRange>, MssqlWriteError> plan_row_ranges(const MeasuredBatch& measured, std::size_t byte_limit) {
    auto r = direct::plan_ranges(measured, byte_limit);
    if (!r) return std::unexpected(to_write_error(std::move(r.error())));
    return std::move(*r);
}

// Gives the byte total of the range without encoding or copying a row.
std::expected<std::size_t, MssqlWriteError> slice_measured_range(const MeasuredBatch& measured, std::size_t start, std::size_t count) {
    auto r = direct::range_byte_total(measured, start, count);
    if (!r) return std::unexpected(to_write_error(std::move(r.error())));
    return *r;
}

std::expected<tds_client::client::RawBulkRows, MssqlWriteError> encode_direct_range(const DirectEncoder& encoder,
                                                                                   const arrow::RecordBatch& batch,
                                                                                   const MeasuredBatch& measured,
                                                                                   std::size_t start, std::size_t count) {
    if (auto ok = check_range(encoder, batch, measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    if (count == 0) return tds_client::client::RawBulkRows{};
    // The range's own slice of the batch (its buffers shared) is what gets bound and written.
    auto slice = batch.Slice(static_cast<std::int64_t>(start), static_cast<std::int64_t>(count));
    auto bound = bind_direct_columns(encoder, *slice);
    if (!bound) return std::unexpected(std::move(bound.error()));
    // The bound columns count rows from 0 within the slice, while measured still describes the
    // whole batch, so start is passed on for the row lengths. For start 100, slice row 0 goes with
    // measured row 100.
    auto raw = direct::encode_measured_range(bound->columns, measured, start, count);
    if (!raw) return std::unexpected(to_write_error(std::move(raw.error())));
    return std::move(*raw);
}

// Unlike encode_direct_range, this makes no payload of its own: the bytes go into space taken from
// writer, and only the row offsets are returned.
std::expected<tds_client::client::RowOffsets, MssqlWriteError> append_direct_rows(const DirectEncoder& encoder,
                                                                           const arrow::RecordBatch& batch,
                                                                           const MeasuredBatch& measured, std::size_t start,
                                                                           std::size_t count,
                                                                           tds_client::client::RawRowWriter& writer) {
    if (auto ok = check_range(encoder, batch, measured, start, count); !ok) return std::unexpected(std::move(ok.error()));
    if (count == 0) return tds_client::client::RowOffsets{};
    // The whole batch is bound here, not a slice, so bound rows and measured rows share one
    // numbering and start applies to both. Binding a slice as well would apply start twice.
    auto bound = bind_direct_columns(encoder, batch);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto offsets = direct::append_range(bound->columns, measured, start, count, writer);
    if (!offsets) return std::unexpected(to_write_error(std::move(offsets.error())));
    return std::move(*offsets);
}

}  // namespace quorvel::arrow_mssql
