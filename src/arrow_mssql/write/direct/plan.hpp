#pragma once
// The direct column plan: how every planned column is encoded straight into ROW token cells, fixed
// once per writer from the column mappings.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "arrow_mssql/connection.hpp"
#include "arrow_mssql/diagnostic.hpp"
#include "arrow_mssql/error.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/conversion.hpp"
#include "arrow_mssql/write/direct_encoder.hpp"

namespace quorvel::arrow_mssql {

struct DirectTypeFamily {
    enum class Kind : std::uint8_t { Primitive, UInt64Decimal20_0, Decimal, VariableWidth, FixedSizeBinary, Temporal };
    Kind kind = Kind::Primitive;
    std::variant<std::monostate, PrimitiveConversion, DecimalConversion, VariableWidthConversion, FixedSizeBinaryToBinary,
                 TemporalConversion>
        payload;
    friend bool operator==(const DirectTypeFamily&, const DirectTypeFamily&) = default;
};
// "Primitive(Int32ToInt)", "UInt64Decimal20_0", "Decimal(Decimal128 { target_precision: 10, ... })".
std::string debug_text(const DirectTypeFamily& family);

struct DirectColumn {
    DirectTypeFamily family;
    std::string mssql_name;
    PlannedSqlServerType mssql_type;
    std::size_t arrow_field_index = 0;
    bool nullable = true;
    // What the write target declares beyond the planned type (build_direct_encoder_for_target): the
    // fixed or n-type form of a bit, int or float column (planned: the n-type when nullable), and the
    // scale of a time, datetime2 or datetimeoffset column (planned: the value's own scale).
    bool length_prefixed = true;
    std::optional<std::uint8_t> scale;
};

class DirectEncoder {
public:
    SchemaPolicyOptions policies;
    std::vector<ColumnMapping> mappings;
    std::vector<DirectColumn> columns;  // one per mapping, same order
};

std::expected<std::vector<DirectColumn>, MssqlWriteError> build_direct_plan(std::span<const ColumnMapping> mappings);
// The family, or the text of the unsupported-mapping finding.
std::expected<DirectTypeFamily, std::string> classify_direct_column(const ColumnMapping& mapping);
bool direct_plan_has_variable_width(const DirectEncoder& encoder);

Diagnostic direct_column_diagnostic(const DirectColumn& column, std::size_t row, DiagnosticCode code, std::string message);
// DirectEncoding with one DirectEncodingInvalidPayload finding, no row, no field.
MssqlWriteError direct_invalid_payload(std::string message);
MssqlWriteError value_conversion_error(Diagnostic diagnostic);

}  // namespace quorvel::arrow_mssql
