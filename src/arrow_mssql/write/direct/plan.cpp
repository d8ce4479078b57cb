/*
 * Decides for each column mapping which family of cell encoder handles it, and collects the
 * results in a DirectEncoder. Classification tries the conversion selectors in turn, and the plan
 * gathers a finding for every mapping that none of them accepts, so one failed build reports all
 * unsupported columns. When the write target's metadata is known, a second step adjusts the
 * planned columns to the wire form the target declares. The helpers at the end build the
 * diagnostics and errors of the direct path.
 */
#include "arrow_mssql/write/direct/plan.hpp"

#include <algorithm>
#include <format>

#include "arrow_mssql/arrow_type_text.hpp"

namespace quorvel::arrow_mssql {

// The kind says which alternative the payload holds. std::get throws when the two disagree, so a
// DirectTypeFamily must be built with a matching pair, as classify_direct_column does.
std::string debug_text(const DirectTypeFamily& f) {
    using K = DirectTypeFamily::Kind;
    switch (f.kind) {
        case K::Primitive: return std::format("Primitive({})", conversion_name(std::get<PrimitiveConversion>(f.payload)));
        case K::UInt64Decimal20_0: return "UInt64Decimal20_0";
        case K::Decimal: return std::format("Decimal({})", debug_text(std::get<DecimalConversion>(f.payload)));
        case K::VariableWidth: return std::format("VariableWidth({})", debug_text(std::get<VariableWidthConversion>(f.payload)));
        case K::FixedSizeBinary: return std::format("FixedSizeBinary({})", debug_text(std::get<FixedSizeBinaryToBinary>(f.payload)));
        case K::Temporal: return std::format("Temporal({})", conversion_name(std::get<TemporalConversion>(f.payload)));
    }
    return {};
}

// The first selector that accepts the mapping decides the family, so their order matters if two
// could accept the same one.
std::expected<DirectTypeFamily, std::string> classify_direct_column(const ColumnMapping& m) {
    using K = DirectTypeFamily::Kind;
    if (auto c = select_primitive_conversion(m, 0)) return DirectTypeFamily{K::Primitive, *c};
    if (auto c = select_decimal_conversion(m, 0)) return DirectTypeFamily{K::Decimal, *c};
    // A uint64 column splits in two: the decimal(20, 0) form is a family of its own without a
    // payload, while the other choice is handled as a primitive with a checked bigint conversion.
    if (auto c = select_uint64_conversion(m, 0)) {
        if (*c == UInt64Conversion::Decimal20_0) return DirectTypeFamily{K::UInt64Decimal20_0, std::monostate{}};
        return DirectTypeFamily{K::Primitive, PrimitiveConversion::UInt64ToCheckedBigInt};
    }
    if (auto c = select_variable_width_conversion(m, 0)) return DirectTypeFamily{K::VariableWidth, *c};
    if (auto c = select_fixed_size_binary_conversion(m, 0)) return DirectTypeFamily{K::FixedSizeBinary, *c};
    if (auto c = select_temporal_conversion(m, 0)) return DirectTypeFamily{K::Temporal, *c};
    return std::unexpected(std::format("direct encoding is not implemented yet for Arrow {} to SQL Server {}",
                                       arrow_type_text(*m.arrow_data_type), render_sql_server_type(m.mssql_type)));
}

std::expected<std::vector<DirectColumn>, MssqlWriteError> build_direct_plan(std::span<const ColumnMapping> mappings) {
    std::vector<DirectColumn> columns;
    columns.reserve(mappings.size());
    DiagnosticSet findings;
    for (const auto& m : mappings) {
        auto family = classify_direct_column(m);
        if (family) {
            // The second mssql_nullable seeds length_prefixed: a nullable column starts with the
            // length byte, a non-nullable one without it. The scale starts empty, and
            // build_direct_encoder_for_target may replace both.
            columns.push_back(DirectColumn{std::move(*family), m.mssql_name, m.mssql_type, m.arrow_field_index, m.mssql_nullable,
                                           m.mssql_nullable, std::nullopt});
        } else {
            // The loop goes on after an unsupported mapping, so columns may fall short of mappings
            // here; the error return below drops that shorter list, which keeps one column per
            // mapping in any plan handed out.
            push(findings, with_field(error_diagnostic(DiagnosticCode::DirectEncodingUnsupportedMapping, std::move(family.error())),
                                      FieldRef{m.mssql_name, m.arrow_field_index}));
        }
    }
    if (has_errors(findings)) return std::unexpected(MssqlWriteError(MssqlWriteError::DirectEncoding{std::move(findings)}));
    return columns;
}

std::expected<std::shared_ptr<DirectEncoder>, MssqlWriteError> build_direct_encoder(std::vector<ColumnMapping> mappings,
                                                                                    const SchemaPolicyOptions& policies) {
    // The plan only reads the mappings through a span, so it has to be built before they are moved
    // into the encoder.
    auto columns = build_direct_plan(mappings);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto encoder = std::make_shared<DirectEncoder>();
    encoder->policies = policies;
    encoder->mappings = std::move(mappings);
    encoder->columns = std::move(*columns);
    return encoder;
}

namespace {

// A date has no fractional seconds and therefore no scale to take from the target. The kind is
// tested first because std::get would throw for another family's payload.
bool has_time_part(const DirectTypeFamily& f) {
    return f.kind == DirectTypeFamily::Kind::Temporal && std::get<TemporalConversion>(f.payload) != TemporalConversion::Date32ToDate;
}

// The target types whose cells depend on a scale. For a temporal column aimed at any other type,
// the planned scale is kept.
bool is_time_type(tds::VarLenType t) {
    return t == tds::VarLenType::Timen || t == tds::VarLenType::Datetime2 || t == tds::VarLenType::DatetimeOffsetn;
}

}  // namespace

// Columns and target metadata are paired by position, not by name, so target must be in mapping
// order.
std::expected<std::shared_ptr<DirectEncoder>, MssqlWriteError> build_direct_encoder_for_target(
    std::vector<ColumnMapping> mappings, const SchemaPolicyOptions& policies, std::span<const tds::MetaDataColumn> target) {
    auto encoder = build_direct_encoder(std::move(mappings), policies);
    if (!encoder) return encoder;
    auto& columns = (*encoder)->columns;
    // Stops at the shorter of the two lists; planned columns beyond the target's keep their
    // planned form.
    for (std::size_t i = 0; i < std::min(columns.size(), target.size()); ++i) {
        DirectColumn& c = columns[i];
        const tds::TypeInfo& ty = target[i].base.ty;
        const auto* sized = ty.as_sized();
        if (c.family.kind == DirectTypeFamily::Kind::Primitive) {
            // bitn, intn and floatn cells carry a length byte; bit, int and float ones do not.
            if (sized != nullptr || ty.as_fixed() != nullptr) c.length_prefixed = sized != nullptr;
        } else if (has_time_part(c.family) && sized != nullptr && is_time_type(sized->ctx.type) && sized->ctx.len <= 7) {
            // For these types the declared length is the scale, from 0 to 7 digits. A datetime2(3)
            // target sets 3 here, and the bound of 7 also keeps the cast to one byte lossless.
            c.scale = static_cast<std::uint8_t>(sized->ctx.len);
        }
    }
    return encoder;
}

bool direct_plan_has_variable_width(const DirectEncoder& encoder) {
    for (const auto& c : encoder.columns)
        if (c.family.kind == DirectTypeFamily::Kind::VariableWidth) return true;
    return false;
}

// Ties a finding to both the column and the row; the caller chooses which row numbering it passes
// in.
Diagnostic direct_column_diagnostic(const DirectColumn& column, std::size_t row, DiagnosticCode code, std::string message) {
    Diagnostic d = with_field(error_diagnostic(code, std::move(message)), FieldRef{column.mssql_name, column.arrow_field_index});
    d.row = row;
    return d;
}

MssqlWriteError direct_invalid_payload(std::string message) {
    DiagnosticSet set;
    push(set, error_diagnostic(DiagnosticCode::DirectEncodingInvalidPayload, std::move(message)));
    return MssqlWriteError::DirectEncoding{std::move(set)};
}

MssqlWriteError value_conversion_error(Diagnostic diagnostic) { return MssqlWriteError::value_conversion(std::move(diagnostic)); }

}  // namespace quorvel::arrow_mssql
