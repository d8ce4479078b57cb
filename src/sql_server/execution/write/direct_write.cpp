/*
 * Writes a record batch as encoded rows and checks beforehand that the target's columns take what
 * the encoder produces. The check runs when the bulk writer is opened and maps each encoder column
 * to the SQL Server type it writes. A batch is then measured as a whole, cut into row ranges by a
 * byte limit, and each range is encoded straight into the open request. Ranges, byte counts and
 * encoding all read that one measurement, so it must belong to the same batch and encoder.
 */
#include "sql_server/execution/write/direct_write.hpp"

#include <format>

#include "arrow_mssql/observability/writer.hpp"
#include "arrow_mssql/write/direct/binding.hpp"
#include "arrow_mssql/write/direct/plan.hpp"
#include "arrow_mssql/write/direct/rows/append.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;
using arrow_mssql::WritePhase;
using tds::ColumnType;
using Clock = std::chrono::steady_clock;

namespace {

using Family = arrow_mssql::DirectTypeFamily;
using arrow_mssql::PrimitiveConversion;
using arrow_mssql::TemporalConversion;

// Gives the target type a conversion writes. The digit in ColumnType counts bytes while the one in
// the Arrow names counts bits, so Int8ToSmallInt expects Int2 and UInt32ToBigInt expects Int8. The
// result is never Numericn, which lets the caller fold only the target's side.
ColumnType expected_type(const arrow_mssql::DirectColumn& column) {
  const auto& f = column.family;
  switch (f.kind) {
    case Family::Kind::Primitive:
      switch (std::get<PrimitiveConversion>(f.payload)) {
        // Boolean is the one conversion whose expected type depends on whether the column is
        // length-prefixed.
        case PrimitiveConversion::BooleanToBit: return column.length_prefixed ? ColumnType::Bitn : ColumnType::Bit;
        case PrimitiveConversion::UInt8ToTinyInt: return ColumnType::Int1;
        case PrimitiveConversion::Int8ToSmallInt:
        case PrimitiveConversion::Int16ToSmallInt: return ColumnType::Int2;
        case PrimitiveConversion::Int32ToInt:
        case PrimitiveConversion::UInt16ToInt: return ColumnType::Int4;
        case PrimitiveConversion::Int64ToBigInt:
        case PrimitiveConversion::UInt32ToBigInt:
        case PrimitiveConversion::UInt64ToCheckedBigInt: return ColumnType::Int8;
        case PrimitiveConversion::Float16ToReal:
        case PrimitiveConversion::Float32ToReal: return ColumnType::Float4;
        case PrimitiveConversion::Float64ToFloat: return ColumnType::Float8;
      }
      break;
    case Family::Kind::UInt64Decimal20_0:
    case Family::Kind::Decimal: return ColumnType::Decimaln;
    case Family::Kind::VariableWidth:
      return std::get<arrow_mssql::VariableWidthConversion>(f.payload).kind ==
                     arrow_mssql::VariableWidthConversion::Kind::StringToNVarChar
                 ? ColumnType::NVarchar
                 : ColumnType::BigVarBin;
    case Family::Kind::FixedSizeBinary: return ColumnType::BigBinary;
    case Family::Kind::Temporal:
      switch (std::get<TemporalConversion>(f.payload)) {
        case TemporalConversion::Date32ToDate: return ColumnType::Daten;
        case TemporalConversion::Time32SecondToTime:
        case TemporalConversion::Time32MillisecondToTime:
        case TemporalConversion::Time64MicrosecondToTime:
        case TemporalConversion::Time64NanosecondToTime: return ColumnType::Timen;
        case TemporalConversion::TimestampSecondTzToDateTimeOffset:
        case TemporalConversion::TimestampMillisecondTzToDateTimeOffset:
        case TemporalConversion::TimestampMicrosecondTzToDateTimeOffset:
        case TemporalConversion::TimestampNanosecondTzToDateTimeOffset: return ColumnType::DatetimeOffsetn;
        // A temporal conversion not listed above is taken as Datetime2, so one added for another
        // type needs its own case.
        default: return ColumnType::Datetime2;
      }
  }
  // Reached when a payload matches no case; the Null type then shows up as a mismatch against any
  // real target column.
  return ColumnType::Null;
}

// numeric(p,s) and decimal(p,s) are one type; the server reports them with different type bytes.
ColumnType same_type_family(ColumnType t) { return t == ColumnType::Numericn ? ColumnType::Decimaln : t; }

report::Diagnostic mismatch(const arrow_mssql::DirectColumn* column, std::string message) {
  report::Diagnostic d;
  d.code = report::DiagnosticCode::SchemaMismatch;
  d.message = std::move(message);
  if (column != nullptr) d.field = report::DiagnosticField{column->mssql_name, column->arrow_field_index};
  return d;
}

// The phase is taken from the error itself, not from the step that failed, so measuring, encoding
// and sending can share one failure path.
MssqlWriteError wrap(MssqlWriteError error) {
  const auto phase = error.batch_failure_phase();
  return std::move(error).with_write_phase(phase);
}

}  // namespace

// Columns are paired with encoder columns by index, over the shorter length when the counts
// differ. Mismatches are collected rather than returned at once, and one column can add two: a
// wrong type and, for a decimal encoder column, missing precision metadata.
std::expected<void, MssqlWriteError> validate_bulk_target_direct_plan(std::span<const tds::MetaDataColumn> columns,
                                                                      const arrow_mssql::DirectEncoder& encoder) {
  std::vector<report::Diagnostic> found;
  const auto& plan = encoder.columns;
  if (columns.size() != plan.size()) {
    found.push_back(mismatch(nullptr, std::format("bulk target has {} updateable column(s) but direct plan contains {} column(s)",
                                                  columns.size(), plan.size())));
  }
  for (std::size_t i = 0; i < std::min(columns.size(), plan.size()); ++i) {
    const auto& column = plan[i];
    const ColumnType target = arrow_mssql::bulk_target_column_type(columns[i]);
    const ColumnType wanted = expected_type(column);
    if (same_type_family(target) != wanted) {
      found.push_back(mismatch(&column, std::format("bulk target column type {} does not match direct encoder type {}",
                                                    tds::column_type_name(target), tds::column_type_name(wanted))));
    }
    std::optional<std::pair<unsigned, unsigned>> encoder_ps;
    // Unsigned 64-bit values reach 18446744073709551615, which has 20 digits, hence precision 20
    // and scale 0.
    if (column.family.kind == Family::Kind::UInt64Decimal20_0) encoder_ps = {20u, 0u};
    if (column.family.kind == Family::Kind::Decimal) {
      const auto& d = std::get<arrow_mssql::DecimalConversion>(column.family.payload);
      encoder_ps = {d.target_precision, d.target_scale};
    }
    if (!encoder_ps) continue;
    const auto* p = columns[i].base.ty.as_precision();
    // Precision and scale must be equal, not merely wide enough: an encoder column of (10,2) is
    // refused against a (12,2) target.
    if (p == nullptr || (p->ty != tds::VarLenType::Decimaln && p->ty != tds::VarLenType::Numericn)) {
      found.push_back(mismatch(&column, "bulk target decimal precision/scale metadata is not available"));
    } else if (p->precision != encoder_ps->first || p->scale != encoder_ps->second) {
      found.push_back(mismatch(&column, std::format("bulk target decimal precision/scale ({},{}) does not match direct "
                                                    "encoder precision/scale ({},{})",
                                                    p->precision, p->scale, encoder_ps->first, encoder_ps->second)));
    }
  }
  if (!found.empty()) return std::unexpected(MssqlWriteError::ValueConversion{report::DiagnosticSet{std::move(found)}});
  return {};
}

// Needs an open request and a plan for a direct backend. Failures in measuring or range planning
// come before anything of this batch is appended. A failure at a later range leaves the earlier
// ones in the request: with rows 0 to 999 and 1000 to 1999, an error in the second range leaves
// 1000 rows already appended.
asio::awaitable<std::expected<void, MssqlWriteError>> write_direct_batch(BulkWriter& writer, const arrow::RecordBatch& batch) {
  const auto backend = writer.plan.backend;
  const auto rows = static_cast<std::uint64_t>(batch.num_rows());
  const auto cols = static_cast<std::uint64_t>(batch.num_columns());
  // Empty until the range loop starts, so a failure event names a row range only when one was
  // being worked on.
  std::optional<arrow_mssql::RowRange> current;
  auto fail = [&](MssqlWriteError error) {
    auto wrapped = wrap(std::move(error));
    std::optional<arrow_mssql::DirectRangeRef> range;
    if (current) range = arrow_mssql::DirectRangeRef{current->start_row, current->row_count};
    arrow_mssql::emit_direct_raw_failed(backend, arrow_mssql::reported_phase_name(wrapped), batch, range, wrapped);
    return std::unexpected(std::move(wrapped));
  };
  if (!writer.plan.direct_encoder) {
    co_return fail(MssqlWriteError::BackendUnavailable{backend, "direct bulk encoder is not available for this writer"});
  }
  const auto& encoder = *writer.plan.direct_encoder;
  auto start = Clock::now();
  auto measured = arrow_mssql::measure_direct_batch(encoder, batch);
  if (!measured) co_return fail(std::move(measured.error()));
  arrow_mssql::emit_direct_raw_measured(backend, rows, cols, measured->row_count, measured->payload_length, Clock::now() - start);
  start = Clock::now();
  auto ranges = arrow_mssql::plan_row_ranges(*measured, arrow_mssql::kDirectRangeByteLimit);
  if (!ranges) co_return fail(std::move(ranges.error()));
  arrow_mssql::emit_direct_raw_ranges_planned(backend, rows, cols, measured->payload_length, ranges->size(), Clock::now() - start);

  // Every range is encoded in place, into the request buffer: a finished payload per range would be
  // one more copy of the rows and a buffer of up to 8 MiB made and freed each time.
  auto& request = *writer.request;
  for (const auto& range : *ranges) {
    current = range;
    if (range.row_count == 0) continue;
    start = Clock::now();
    // Taken before the append, so if it fails nothing of this range has been sent; the byte count
    // itself serves the completed event.
    auto bytes = arrow_mssql::slice_measured_range(*measured, range.start_row, range.row_count);
    if (!bytes) co_return fail(std::move(bytes.error()));
    // Carries a failure of the row callback past append_raw_rows, whose own result holds a client
    // error. It is tested first, so an encoding error keeps its own form instead of being reported
    // as a Varnix error.
    std::optional<MssqlWriteError> encoder_error;
    auto sent = co_await request.append_raw_rows(
        [&](tds_client::client::RawRowWriter& w) {
          return arrow_mssql::append_direct_rows(encoder, batch, *measured, range.start_row, range.row_count, w);
        },
        encoder_error);
    if (encoder_error) co_return fail(std::move(*encoder_error));
    if (!sent) co_return fail(MssqlWriteError::Varnix{std::move(sent.error())});
    arrow_mssql::emit_direct_raw_packet_write_completed(backend, range.start_row, range.row_count, *bytes, Clock::now() - start);
  }
  co_return std::expected<void, MssqlWriteError>{};
}

}  // namespace quorvel::sql_server
