/*
 * Binds the planned columns of a DirectEncoder to the arrays of one record batch and has them
 * measured. measure_direct_batch validates the batch, returns early when it has no rows, and
 * otherwise passes the result of bind_direct_columns to direct::measure_bound_columns. The direct
 * layer speaks DirectError and its callers MssqlWriteError, so two functions here translate
 * between them. Callbacks stored in the bound columns point into encoder.mappings, so the encoder
 * must outlive them and its mappings must stay in place.
 */
#include "arrow_mssql/write/direct/binding.hpp"

#include <format>

#include "arrow_mssql/arrow_type_text.hpp"
#include "arrow_mssql/write/temporal.hpp"
#include "arrow_mssql/write/writer.hpp"

namespace quorvel::arrow_mssql {
namespace {

using direct::BoundKind;
using direct::DirectError;

// A DirectError holds a single finding, so only the first diagnostic is carried over. An error
// without diagnostics keeps just its display text, as an invalid payload.
DirectError from_write_error(const MssqlWriteError& e) {
    const DiagnosticSet* set = e.diagnostics();
    if (!set || set->diagnostics.empty()) return direct::invalid_payload(e.display());
    const Diagnostic& d = set->diagnostics.front();
    // The first member records whether this was a value conversion error. to_write_error reads it
    // to restore the same category on the way back.
    DirectError out{e.innermost().get<MssqlWriteError::ValueConversion>() != nullptr, d.code, d.message, std::nullopt, std::nullopt};
    if (d.row) out.row = static_cast<std::size_t>(*d.row);
    if (d.field) out.field = direct::DirectField{static_cast<std::size_t>(d.field->index), d.field->name};
    return out;
}

direct::NanosRounding rounding(NanosecondPolicy p) {
    switch (p) {
        case NanosecondPolicy::RejectNon100ns: return direct::NanosRounding::Reject;
        case NanosecondPolicy::RoundTo100ns: return direct::NanosRounding::Round;
        case NanosecondPolicy::TruncateTo100ns: return direct::NanosRounding::Truncate;
    }
    // Reached only for a value outside the enum; it falls back to the strictest choice.
    return direct::NanosRounding::Reject;
}

BoundKind primitive_kind(PrimitiveConversion c) {
    switch (c) {
        case PrimitiveConversion::BooleanToBit: return BoundKind::Boolean;
        case PrimitiveConversion::UInt8ToTinyInt: return BoundKind::UInt8;
        case PrimitiveConversion::Int8ToSmallInt: return BoundKind::Int8;
        case PrimitiveConversion::Int16ToSmallInt: return BoundKind::Int16;
        case PrimitiveConversion::Int32ToInt: return BoundKind::Int32;
        case PrimitiveConversion::UInt16ToInt: return BoundKind::UInt16;
        case PrimitiveConversion::Int64ToBigInt: return BoundKind::Int64;
        case PrimitiveConversion::UInt32ToBigInt: return BoundKind::UInt32;
        case PrimitiveConversion::UInt64ToCheckedBigInt: return BoundKind::UInt64;
        case PrimitiveConversion::Float16ToReal: return BoundKind::Float16;
        case PrimitiveConversion::Float32ToReal: return BoundKind::Float32;
        case PrimitiveConversion::Float64ToFloat: return BoundKind::Float64;
    }
    return BoundKind::Int32;
}

// Unlike primitive_kind this is not one to one, because the kind records the unit and whether an
// offset is written, but not whether a datetime2 source had a timezone.
BoundKind temporal_kind(TemporalConversion c) {
    using C = TemporalConversion;
    switch (c) {
        case C::Date32ToDate: return BoundKind::Date32;
        case C::Date64ToDateTime2: return BoundKind::Date64;
        case C::Time32SecondToTime: return BoundKind::Time32Second;
        case C::Time32MillisecondToTime: return BoundKind::Time32Millisecond;
        case C::Time64MicrosecondToTime: return BoundKind::Time64Microsecond;
        case C::Time64NanosecondToTime: return BoundKind::Time64Nanosecond;
        case C::TimestampSecondToDateTime2:
        // Both forms take the same path to datetime2. The only difference is the timezone_check
        // that fill_timezone adds when a timezone is present.
        case C::TimestampSecondTzToDateTime2: return BoundKind::TimestampSecond;
        case C::TimestampMillisecondToDateTime2:
        case C::TimestampMillisecondTzToDateTime2: return BoundKind::TimestampMillisecond;
        case C::TimestampMicrosecondToDateTime2:
        case C::TimestampMicrosecondTzToDateTime2: return BoundKind::TimestampMicrosecond;
        case C::TimestampNanosecondToDateTime2:
        case C::TimestampNanosecondTzToDateTime2: return BoundKind::TimestampNanosecond;
        case C::TimestampSecondTzToDateTimeOffset: return BoundKind::TimestampSecondOffset;
        case C::TimestampMillisecondTzToDateTimeOffset: return BoundKind::TimestampMillisecondOffset;
        case C::TimestampMicrosecondTzToDateTimeOffset: return BoundKind::TimestampMicrosecondOffset;
        case C::TimestampNanosecondTzToDateTimeOffset: return BoundKind::TimestampNanosecondOffset;
    }
    return BoundKind::Date32;
}

// Relies on the order of BoundKind: the offset kinds must come last, as a kind added after them
// would count as an offset kind. is_timestamp likewise needs the four plain timestamp kinds to be
// adjacent.
bool is_offset(BoundKind k) { return k >= BoundKind::TimestampSecondOffset; }
bool is_timestamp(BoundKind k) { return (k >= BoundKind::TimestampSecond && k <= BoundKind::TimestampNanosecond) || is_offset(k); }

MssqlWriteError binding_error(const DirectColumn& column, DiagnosticCode code, std::string message) {
    // A binding problem concerns the whole column, so the row label is simply 0.
    return value_conversion_error(direct_column_diagnostic(column, 0, code, std::move(message)));
}

// The variable-width kind of the runtime array, after the planned pairing is checked.
std::expected<BoundKind, MssqlWriteError> variable_width_kind(const DirectColumn& column, const VariableWidthConversion& c,
                                                              const ColumnMapping& m, const arrow::DataType& runtime) {
    using arrow::Type;
    const bool text = c.kind == VariableWidthConversion::Kind::StringToNVarChar;
    const char* target = text ? "nvarchar" : "varbinary";
    const auto planned = m.arrow_data_type->id();
    // Tests the planned pair again on its own, so that a conversion and a mapping that disagree
    // are refused before the runtime type is considered.
    const bool planned_ok = text ? (planned == Type::STRING || planned == Type::LARGE_STRING || planned == Type::STRING_VIEW) &&
                                       m.mssql_type.kind == SqlTypeKind::NVarChar
                                 : (planned == Type::BINARY || planned == Type::LARGE_BINARY || planned == Type::BINARY_VIEW) &&
                                       m.mssql_type.kind == SqlTypeKind::VarBinary;
    if (!planned_ok)
        return std::unexpected(binding_error(column, DiagnosticCode::ValueConversionUnsupported,
                                             std::format("planned Arrow type {} is not supported by direct {} binding",
                                                         arrow_type_text(*m.arrow_data_type), target)));
    // The kind follows the array that arrived and not the plan, because the layouts store offsets
    // or views differently. A column planned as STRING whose array is LARGE_STRING is bound as
    // LargeUtf8. Text and binary never cross: a BINARY array under a text conversion breaks out to
    // the error.
    switch (runtime.id()) {
        case Type::STRING: if (text) return BoundKind::Utf8; break;
        case Type::LARGE_STRING: if (text) return BoundKind::LargeUtf8; break;
        case Type::STRING_VIEW: if (text) return BoundKind::Utf8View; break;
        case Type::BINARY: if (!text) return BoundKind::Binary; break;
        case Type::LARGE_BINARY: if (!text) return BoundKind::LargeBinary; break;
        case Type::BINARY_VIEW: if (!text) return BoundKind::BinaryView; break;
        default: break;
    }
    return std::unexpected(binding_error(column, DiagnosticCode::ValueConversionUnsupported,
                                         std::format("planned Arrow type {} is not supported by direct {} binding",
                                                     arrow_type_text(runtime), target)));
}

// The timezone text of a planned timestamp type, when there is one that is not empty.
std::string planned_timezone(const ColumnMapping& m) {
    // Guards the cast below, which is valid only for a timestamp type.
    if (m.arrow_data_type->id() != arrow::Type::TIMESTAMP) return {};
    return static_cast<const arrow::TimestampType&>(*m.arrow_data_type).timezone();
}

// The timezone check and, for datetimeoffset, the conversion through the mapping's timezone.
void fill_timezone(direct::CellSpec& s, const ColumnMapping& m, NanosecondPolicy policy) {
    // The callbacks run after this function has returned, so they capture a pointer to the mapping
    // and their own copy of the timezone text.
    const ColumnMapping* mapping = &m;
    const std::string tz = planned_timezone(m);
    // Applies to datetime2 targets as well: their conversion is not given the timezone, so this
    // check is what reports one that cannot be parsed.
    if (is_timestamp(s.kind) && !tz.empty()) {
        s.timezone_check = [mapping, tz](std::size_t row) -> std::expected<void, DirectError> {
            if (auto parsed = parse_arrow_timezone(tz, CellSite{*mapping, row}); !parsed) return std::unexpected(from_write_error(parsed.error()));
            return {};
        };
    }
    if (!is_offset(s.kind)) return;
    // The distance from the first offset kind is the time unit: TimestampMillisecondOffset is 1
    // past it, which is MILLI. The four kinds must therefore keep the order of arrow::TimeUnit.
    const auto unit = static_cast<arrow::TimeUnit::type>(static_cast<int>(s.kind) - static_cast<int>(BoundKind::TimestampSecondOffset));
    const bool has_tz = m.arrow_data_type->id() == arrow::Type::TIMESTAMP &&
                        static_cast<const arrow::TimestampType&>(*m.arrow_data_type).timezone().size() > 0;
    // Copies the field name and index, which the missing timezone error needs for its label.
    s.offset_conversion = [mapping, tz, unit, policy, has_tz,
                           field = FieldRef{m.arrow_name, m.arrow_field_index}](std::int64_t v, std::size_t row)
        -> std::expected<tds::DateTimeOffset, DirectError> {
        // A missing timezone does not fail the binding. It is reported when a value is converted,
        // so the finding carries the row of that value.
        if (!has_tz) {
            const bool is_ts = mapping->arrow_data_type->id() == arrow::Type::TIMESTAMP;
            return std::unexpected(DirectError{true, DiagnosticCode::ValueTypeMismatch,
                                               is_ts ? "planned datetimeoffset mapping has empty Arrow timestamp timezone metadata"
                                                     : "planned datetimeoffset mapping does not have Arrow timestamp timezone metadata",
                                               row, direct::DirectField{static_cast<std::size_t>(field.index), field.name}});
        }
        auto r = tz_timestamp_to_offset_parts(unit, v, tz, policy, CellSite{*mapping, row});
        if (!r) return std::unexpected(from_write_error(r.error()));
        return *r;
    };
}


}  // namespace

// Needs s.kind to be set already. Time kinds receive time_conversion and plain timestamps
// datetime2_conversion, while offset kinds get theirs from fill_timezone. Date32 and Date64 pass
// through without a callback.
void attach_temporal_conversions(direct::CellSpec& s, const ColumnMapping& m, NanosecondPolicy policy) {
    const ColumnMapping* mapping = &m;
    switch (s.kind) {
        case BoundKind::Time32Second:
        case BoundKind::Time32Millisecond:
        case BoundKind::Time64Microsecond:
        case BoundKind::Time64Nanosecond:
            // Captures the kind by value, since the caller later moves s into a BoundColumn and a
            // reference to it would dangle.
            s.time_conversion = [mapping, policy, kind = s.kind](std::int64_t v, std::size_t row) -> std::expected<tds::Time, DirectError> {
                const CellSite at{*mapping, row};
                // Arrow time32 values are 32 bits wide, so narrowing the widened value loses
                // nothing. Only nanoseconds need the policy: 1 microsecond is exactly ten steps of
                // 100 ns, but 123 ns lies between two steps and must be rejected, rounded or
                // truncated.
                auto t = kind == BoundKind::Time32Second        ? time32_seconds_to_time(static_cast<std::int32_t>(v), at)
                         : kind == BoundKind::Time32Millisecond ? time32_millis_to_time(static_cast<std::int32_t>(v), at)
                         : kind == BoundKind::Time64Microsecond ? time64_micros_to_time(v, at)
                                                                : time64_nanos_to_time(v, policy, at);
                if (!t) return std::unexpected(from_write_error(t.error()));
                return *t;
            };
            break;
        case BoundKind::TimestampSecond:
        case BoundKind::TimestampMillisecond:
        case BoundKind::TimestampMicrosecond:
        case BoundKind::TimestampNanosecond: {
            // Same subtraction as for the offset kinds, here counted from TimestampSecond.
            const auto unit = static_cast<arrow::TimeUnit::type>(static_cast<int>(s.kind) - static_cast<int>(BoundKind::TimestampSecond));
            s.datetime2_conversion = [mapping, policy, unit](std::int64_t v, std::size_t row) -> std::expected<tds::DateTime2, DirectError> {
                auto r = timestamp_to_datetime2(unit, v, policy, CellSite{*mapping, row});
                if (!r) return std::unexpected(from_write_error(r.error()));
                return *r;
            };
            break;
        }
        default: break;
    }
    // Runs for every kind, so a datetime2 column with a timezone gets its timezone_check in
    // addition to the conversion set above.
    fill_timezone(s, m, policy);
}


// Takes the error by value so that its message and field name can be moved into the diagnostic.
MssqlWriteError to_write_error(direct::DirectError e) {
    Diagnostic d = error_diagnostic(e.code, std::move(e.message));
    if (e.field) d.field = FieldRef{std::move(e.field->name), e.field->index};
    if (e.row) d.row = *e.row;
    // Value errors become value conversion errors again, and the rest are wrapped as
    // DirectEncoding with a set of one diagnostic.
    if (e.value_error) return value_conversion_error(std::move(d));
    DiagnosticSet set;
    push(set, std::move(d));
    return MssqlWriteError::DirectEncoding{std::move(set)};
}

// Mappings and columns are matched by position, so the index is checked here in case the two lists
// differ in length. The result is a pointer because std::expected cannot hold a reference, and it
// stays valid only as long as the encoder's mappings are left alone.
std::expected<const ColumnMapping*, MssqlWriteError> direct_mapping_at(const DirectEncoder& encoder, std::size_t position) {
    if (position >= encoder.mappings.size())
        return std::unexpected(direct_invalid_payload(
            std::format("direct mapping index {} is outside mapping count {}", position, encoder.mappings.size())));
    return &encoder.mappings[position];
}

// Fills one CellSpec per planned column, in plan order, and gives up at the first column that
// fails, so a caller gets either a full set or one error.
std::expected<BoundDirectBatch, MssqlWriteError> bind_direct_columns(const DirectEncoder& encoder, const arrow::RecordBatch& batch) {
    using K = DirectTypeFamily::Kind;
    BoundDirectBatch bound;
    bound.row_count = static_cast<std::size_t>(batch.num_rows());
    bound.columns.reserve(encoder.columns.size());
    for (std::size_t p = 0; p < encoder.columns.size(); ++p) {
        const DirectColumn& column = encoder.columns[p];
        // p counts planned columns while arrow_field_index counts batch columns, and the two may
        // differ. The test must come before batch.column, which expects an index inside the batch.
        if (column.arrow_field_index >= static_cast<std::size_t>(batch.num_columns()))
            return std::unexpected(binding_error(column, DiagnosticCode::ValueTypeMismatch, "planned direct column index is outside the runtime batch"));
        auto array = batch.column(static_cast<int>(column.arrow_field_index));
        direct::CellSpec s;
        s.nullable = column.nullable;
        s.length_prefixed = column.length_prefixed;
        s.scale = column.scale;
        s.field_index = column.arrow_field_index;
        s.name = column.mssql_name;
        s.sql_type = render_sql_server_type(column.mssql_type);
        s.family = debug_text(column.family);
        s.nanos = rounding(encoder.policies.nanosecond_policy);
        switch (column.family.kind) {
            case K::Primitive: s.kind = primitive_kind(std::get<PrimitiveConversion>(column.family.payload)); break;
            // This family is wholly described by its kind and a fixed precision of 20, so no
            // payload is read.
            case K::UInt64Decimal20_0:
                s.kind = BoundKind::UInt64Decimal20_0;
                s.precision = 20;
                break;
            case K::Decimal: {
                const auto& c = std::get<DecimalConversion>(column.family.payload);
                // The last branch takes Decimal256CheckedDowncast, the one kind not named before
                // it.
                s.kind = c.kind == DecimalConversion::Kind::Decimal32   ? BoundKind::Decimal32
                         : c.kind == DecimalConversion::Kind::Decimal64 ? BoundKind::Decimal64
                         : c.kind == DecimalConversion::Kind::Decimal128 ? BoundKind::Decimal128
                                                                         : BoundKind::Decimal256;
                s.precision = c.target_precision;
                // Kept apart from s.scale, the planned scale, because the two differ when the
                // Arrow scale is negative.
                s.arrow_scale = c.arrow_scale;
                break;
            }
            case K::FixedSizeBinary:
                s.kind = BoundKind::FixedSizeBinary;
                s.length = std::get<FixedSizeBinaryToBinary>(column.family.payload).length;
                break;
            case K::Temporal: {
                auto m = direct_mapping_at(encoder, p);
                if (!m) return std::unexpected(std::move(m.error()));
                // The kind has to be set before the next call, which chooses the callbacks from
                // it.
                s.kind = temporal_kind(std::get<TemporalConversion>(column.family.payload));
                attach_temporal_conversions(s, **m, encoder.policies.nanosecond_policy);
                break;
            }
            case K::VariableWidth: {
                auto m = direct_mapping_at(encoder, p);
                if (!m) return std::unexpected(std::move(m.error()));
                const auto& c = std::get<VariableWidthConversion>(column.family.payload);
                // The only family whose kind depends on the runtime array; the others take it from
                // the plan alone.
                auto kind = variable_width_kind(column, c, **m, *array->type());
                if (!kind) return std::unexpected(std::move(kind.error()));
                s.kind = *kind;
                s.max = c.length.is_max;
                s.length = c.length.n;
                break;
            }
        }
        // Compares the chosen kind with the array really present in the batch. Without it, a batch
        // that departs from the plan would be bound under the wrong kind.
        if (!direct::kind_accepts(s.kind, *array->type()))
            return std::unexpected(binding_error(column, DiagnosticCode::ValueTypeMismatch,
                                                 std::format("runtime Arrow type {} does not match planned direct column type",
                                                             arrow_type_text(*array->type()))));
        // Moving s leaves the callbacks intact, because they hold the mapping pointer and copies
        // of their settings but nothing that refers to s.
        bound.columns.push_back(direct::BoundColumn{std::move(s), std::move(array)});
    }
    return bound;
}

std::expected<MeasuredBatch, MssqlWriteError> measure_direct_batch(const DirectEncoder& encoder, const arrow::RecordBatch& batch) {
    // Runs before the row count is looked at, so even an empty batch must pass the column
    // validation.
    if (auto ok = validate_batch_columns(batch, encoder.mappings); !ok) return std::unexpected(std::move(ok.error()));
    const auto rows = static_cast<std::size_t>(batch.num_rows());
    // With no rows there is nothing to measure, so binding and its type checks are skipped and
    // only the column count is filled in.
    if (rows == 0) {
        MeasuredBatch m;
        m.column_count = encoder.columns.size();
        return m;
    }
    auto bound = bind_direct_columns(encoder, batch);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto measured = direct::measure_bound_columns(bound->columns, rows);
    if (!measured) return std::unexpected(to_write_error(std::move(measured.error())));
    // measured carries a different error type from this function's result, so the value is moved
    // out instead of returning measured itself.
    return std::move(*measured);
}

}  // namespace quorvel::arrow_mssql
