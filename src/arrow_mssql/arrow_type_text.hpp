#pragma once
// Arrow type names as messages show them: "Int32", "Utf8", "Duration(Second)",
// "Timestamp(Microsecond, Some(\"UTC\"))", "Decimal128(10, 2)", "FixedSizeBinary(16)".
// One notation serves both the planning and the conversion messages.
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

namespace quorvel::arrow_mssql {

std::string arrow_type_text(const arrow::DataType& type);
std::string_view time_unit_name(arrow::TimeUnit::type unit) noexcept;  // "Second", ..., "Nanosecond"
// Family name for telemetry: "utf8", "large_utf8", "decimal128", "nested", "encoded", ...
std::string_view arrow_type_family(const arrow::DataType& type) noexcept;

}  // namespace quorvel::arrow_mssql
