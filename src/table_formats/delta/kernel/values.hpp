#pragma once
// Typed values from the log's text forms: partition values and statistics.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "table_formats/delta/kernel/error.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace arrow {
class Scalar;
}

namespace quorvel::delta::kernel {

// "YYYY-MM-DD" to days since the epoch.
std::optional<int32_t> parse_date(std::string_view text);
// "YYYY-MM-DD HH:MM:SS[.ffffff]", the ISO form with 'T' and 'Z' or a "+HH:MM" offset, or a bare
// date, to microseconds since the epoch (UTC for offset forms; wall time otherwise).
std::optional<int64_t> parse_timestamp_micros(std::string_view text);

// ISO text forms: "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM:SS.ffffff" (with "Z" when UTC).
std::string format_date(int32_t days);
std::string format_timestamp_micros(int64_t micros, bool utc);

// A partition value in its serialized form, typed by the column's Delta type. Null (absent or
// empty text) gives a null scalar of the column's Arrow type.
Result<std::shared_ptr<arrow::Scalar>> parse_partition_value(const std::optional<std::string>& text, const DataType& type);

}  // namespace quorvel::delta::kernel
