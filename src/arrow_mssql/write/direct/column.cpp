/*
 * Ties each bound kind to the Arrow type it reads and to the family of cell operations that serves
 * it, and holds the error and null-cell helpers those operations share. A kind is first matched
 * against the array's type and then mapped to a family, so two kinds over the same Arrow type can
 * still be encoded differently. Failures come in two forms: a value the column refuses, which
 * carries its row and field, and a disagreement between measured and written lengths, reported as
 * an invalid payload. The null writer works on shared per-row cursors, so a row's cells must be
 * written in column order.
 */
#include "arrow_mssql/write/direct/column.hpp"

#include <cstring>
#include <format>

#include "arrow_mssql/write/direct/types/family.hpp"

namespace quorvel::arrow_mssql::direct {

// Compares type id and, for times and timestamps, the unit. Precision, scale, byte width and
// timezone are not compared, so an offset kind accepts the same arrays as its plain counterpart:
// TimestampMicrosecond and TimestampMicrosecondOffset both take any microsecond timestamp.
bool kind_accepts(BoundKind kind, const arrow::DataType& type) {
    using arrow::Type;
    // The id is tested before each cast because the static_cast is valid only for that exact type;
    // other types have no unit and give false.
    const auto unit_is = [&](arrow::TimeUnit::type u) {
        if (type.id() == Type::TIMESTAMP) return static_cast<const arrow::TimestampType&>(type).unit() == u;
        if (type.id() == Type::TIME32) return static_cast<const arrow::Time32Type&>(type).unit() == u;
        if (type.id() == Type::TIME64) return static_cast<const arrow::Time64Type&>(type).unit() == u;
        return false;
    };
    switch (kind) {
        case BoundKind::Boolean: return type.id() == Type::BOOL;
        case BoundKind::UInt8: return type.id() == Type::UINT8;
        case BoundKind::Int8: return type.id() == Type::INT8;
        case BoundKind::Int16: return type.id() == Type::INT16;
        case BoundKind::Int32: return type.id() == Type::INT32;
        case BoundKind::UInt16: return type.id() == Type::UINT16;
        case BoundKind::Int64: return type.id() == Type::INT64;
        case BoundKind::UInt32: return type.id() == Type::UINT32;
        case BoundKind::UInt64:
        case BoundKind::UInt64Decimal20_0: return type.id() == Type::UINT64;
        case BoundKind::Decimal32: return type.id() == Type::DECIMAL32;
        case BoundKind::Decimal64: return type.id() == Type::DECIMAL64;
        case BoundKind::Decimal128: return type.id() == Type::DECIMAL128;
        case BoundKind::Decimal256: return type.id() == Type::DECIMAL256;
        case BoundKind::Float32: return type.id() == Type::FLOAT;
        case BoundKind::Float16: return type.id() == Type::HALF_FLOAT;
        case BoundKind::Float64: return type.id() == Type::DOUBLE;
        case BoundKind::Utf8: return type.id() == Type::STRING;
        case BoundKind::LargeUtf8: return type.id() == Type::LARGE_STRING;
        case BoundKind::Utf8View: return type.id() == Type::STRING_VIEW;
        case BoundKind::Binary: return type.id() == Type::BINARY;
        case BoundKind::LargeBinary: return type.id() == Type::LARGE_BINARY;
        case BoundKind::BinaryView: return type.id() == Type::BINARY_VIEW;
        case BoundKind::FixedSizeBinary: return type.id() == Type::FIXED_SIZE_BINARY;
        case BoundKind::Date32: return type.id() == Type::DATE32;
        case BoundKind::Date64: return type.id() == Type::DATE64;
        case BoundKind::TimestampSecond:
        case BoundKind::TimestampSecondOffset: return type.id() == Type::TIMESTAMP && unit_is(arrow::TimeUnit::SECOND);
        case BoundKind::TimestampMillisecond:
        case BoundKind::TimestampMillisecondOffset: return type.id() == Type::TIMESTAMP && unit_is(arrow::TimeUnit::MILLI);
        case BoundKind::TimestampMicrosecond:
        case BoundKind::TimestampMicrosecondOffset: return type.id() == Type::TIMESTAMP && unit_is(arrow::TimeUnit::MICRO);
        case BoundKind::TimestampNanosecond:
        case BoundKind::TimestampNanosecondOffset: return type.id() == Type::TIMESTAMP && unit_is(arrow::TimeUnit::NANO);
        case BoundKind::Time32Second: return type.id() == Type::TIME32 && unit_is(arrow::TimeUnit::SECOND);
        case BoundKind::Time32Millisecond: return type.id() == Type::TIME32 && unit_is(arrow::TimeUnit::MILLI);
        case BoundKind::Time64Microsecond: return type.id() == Type::TIME64 && unit_is(arrow::TimeUnit::MICRO);
        case BoundKind::Time64Nanosecond: return type.id() == Type::TIME64 && unit_is(arrow::TimeUnit::NANO);
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is left out.
    return false;
}

// UInt64 and UInt64Decimal20_0 read the same Arrow type but part here, the first going to
// Primitive and the second to its own family.
CellFamily cell_family(BoundKind kind) {
    switch (kind) {
        case BoundKind::UInt64Decimal20_0: return CellFamily::UInt64Decimal;
        case BoundKind::Decimal32:
        case BoundKind::Decimal64:
        case BoundKind::Decimal128:
        case BoundKind::Decimal256: return CellFamily::Decimal;
        case BoundKind::Utf8:
        case BoundKind::LargeUtf8:
        case BoundKind::Utf8View:
        case BoundKind::Binary:
        case BoundKind::LargeBinary:
        case BoundKind::BinaryView: return CellFamily::VariableWidth;
        case BoundKind::FixedSizeBinary: return CellFamily::FixedSizeBinary;
        case BoundKind::Boolean:
        case BoundKind::UInt8:
        case BoundKind::Int8:
        case BoundKind::Int16:
        case BoundKind::Int32:
        case BoundKind::UInt16:
        case BoundKind::Int64:
        case BoundKind::UInt32:
        case BoundKind::UInt64:
        case BoundKind::Float32:
        case BoundKind::Float16:
        case BoundKind::Float64: return CellFamily::Primitive;
        // Date, time, timestamp and offset kinds all land here. A new kind that is not temporal
        // needs its own case above, or it is silently treated as temporal.
        default: return CellFamily::Temporal;
    }
}

bool kind_is_variable_width(BoundKind kind) { return cell_family(kind) == CellFamily::VariableWidth; }

// Setting the first member to true marks this as a value conversion failure, and the row and field
// let the caller point at the cell. Compare invalid_payload, which leaves both empty.
DirectError value_error(const CellSpec& spec, std::size_t row, DirectCode code, std::string message) {
    return DirectError{true, code, std::move(message), row, DirectField{spec.field_index, spec.name}};
}

// Row and column appear only in the message text; the row and field members of the error stay
// unset.
DirectError cell_length_mismatch(const char* what, std::size_t row, std::size_t column, std::size_t length, std::size_t expected) {
    return invalid_payload(std::format("{} cell at row {} column {} has length {}, expected {}", what, row, column, length, expected));
}

// Writes a null as length copies of fill at the row's cursor. Here i selects the cursor, while
// diag is the row number used in errors, so the two may differ. Both checks run before any write,
// so a failure leaves the buffer and the cursor untouched.
Measured put_null_cell(const CellSpec& s, const CellTarget& t, std::size_t i, std::size_t diag, std::size_t m,
                       std::size_t length, std::uint8_t fill, const char* what, const char* null_message) {
    if (!s.nullable) return std::unexpected(value_error(s, diag, DirectCode::NullInNonNullableColumn, null_message));
    // The measured length m must equal what is about to be written, since later cells and rows
    // were placed using it. With m = 1 and length = 8, writing on would overrun the space set
    // aside.
    if (m != length) return std::unexpected(cell_length_mismatch(what, diag, t.column, m, length));
    std::uint8_t* d = t.base + t.cursors[i];
    if (length == 1) *d = fill;
    else std::memset(d, fill, length);
    // Leaves the cursor at the row's next cell; for example a cursor at 20 with length 8 moves to
    // 28.
    t.cursors[i] += length;
    return {};
}

}  // namespace quorvel::arrow_mssql::direct
