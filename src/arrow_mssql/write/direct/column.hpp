#pragma once
// One plan column bound to its runtime array: the bound kind, what its cells need of the plan, and
// the typed array. Cell encoders read only this.
#include <arrow/api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "arrow_mssql/write/direct/error.hpp"
#include "tds_client/tds/time.hpp"

namespace quorvel::arrow_mssql::direct {

enum class BoundKind : std::uint8_t {
    Boolean, UInt8, Int8, Int16, Int32, UInt16, Int64, UInt32, UInt64, UInt64Decimal20_0,
    Decimal32, Decimal64, Decimal128, Decimal256, Float32, Float16, Float64,
    Utf8, LargeUtf8, Utf8View, Binary, LargeBinary, BinaryView, FixedSizeBinary,
    Date32, Date64, TimestampSecond, TimestampMillisecond, TimestampMicrosecond, TimestampNanosecond,
    Time32Second, Time32Millisecond, Time64Microsecond, Time64Nanosecond,
    TimestampSecondOffset, TimestampMillisecondOffset, TimestampMicrosecondOffset, TimestampNanosecondOffset,
};

enum class NanosRounding : std::uint8_t { Reject, Round, Truncate };

// The conversion of one timezone-aware Arrow timestamp (in the column's unit) to datetimeoffset
// parts; given by the binding for the offset kinds.
using OffsetConversion = std::function<std::expected<tds::DateTimeOffset, DirectError>(std::int64_t value, std::size_t row)>;
// The conversions of timestamps (to datetime2 parts) and of times of day, shared with the token-row path.
using DateTime2Conversion = std::function<std::expected<tds::DateTime2, DirectError>(std::int64_t value, std::size_t row)>;
using TimeConversion = std::function<std::expected<tds::Time, DirectError>(std::int64_t value, std::size_t row)>;
// The timezone check of a timestamp column, run for the first row an operation visits.
using TimezoneCheck = std::function<std::expected<void, DirectError>(std::size_t row)>;

struct CellSpec {
    BoundKind kind = BoundKind::Int32;
    bool nullable = true;         // nulls accepted (the write target's own nullability)
    bool length_prefixed = true;  // primitive kinds: the n-type form with a length byte, else the fixed type
    bool max = false;            // variable width: (max)
    std::uint64_t length = 0;    // bounded variable width: n (code units or bytes); binary(n): n
    std::uint8_t precision = 0;  // decimal
    std::int32_t arrow_scale = 0;
    NanosRounding nanos = NanosRounding::Reject;
    // Temporal kinds with a time part: the column's scale, which every value is brought to (absent:
    // the value's own scale).
    std::optional<std::uint8_t> scale;
    std::size_t field_index = 0;
    std::string name;
    std::string sql_type;  // T-SQL text of the planned type, for messages
    std::string family;    // debug form of the family, for messages
    TimezoneCheck timezone_check;      // empty: nothing to check
    OffsetConversion offset_conversion;  // offset kinds
    DateTime2Conversion datetime2_conversion;  // timestamp kinds (values outside the inline fast path)
    TimeConversion time_conversion;            // time kinds
};

struct BoundColumn {
    CellSpec spec;
    std::shared_ptr<arrow::Array> array;
};

// Which family's cell operations serve a kind.
enum class CellFamily : std::uint8_t { Primitive, UInt64Decimal, Decimal, VariableWidth, FixedSizeBinary, Temporal };
CellFamily cell_family(BoundKind kind);

// The Arrow type id and unit a kind binds to.
bool kind_accepts(BoundKind kind, const arrow::DataType& type);
bool kind_is_variable_width(BoundKind kind);

DirectError value_error(const CellSpec& spec, std::size_t row, DirectCode code, std::string message);

}  // namespace quorvel::arrow_mssql::direct

namespace quorvel::arrow_mssql::direct {

// The validity bitmap of an array, read without going back to the array for every row (stores into
// the cell tables could alias the array's fields, so the compiler would reload them).
struct Validity {
    const std::uint8_t* bits = nullptr;
    std::int64_t offset = 0;
    explicit Validity(const arrow::Array& a)
        : bits(a.null_count() != 0 ? a.null_bitmap_data() : nullptr), offset(a.offset()) {}
    bool any() const { return bits != nullptr; }
    bool is_null(std::int64_t i) const {
        const std::int64_t k = i + offset;
        return bits != nullptr && ((bits[k >> 3] >> (k & 7)) & 1) == 0;
    }
};

}  // namespace quorvel::arrow_mssql::direct
