#pragma once
// Encoders of the bulk-load message: COLMETADATA, ROW, DONE, type information and one value.

#include <expected>
#include <span>
#include <vector>

#include "tds_client/tds/codec/column_data/token_row.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"

namespace quorvel::tds {

std::expected<void, TdsError> encode_col_metadata_token(std::span<const MetaDataColumn> columns, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_metadata_column(const MetaDataColumn& column, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_type_info(const TypeInfo& ty, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_token_row(TokenRow row, std::vector<std::uint8_t>& out,
                                               std::span<const MetaDataColumn> columns);
// With `ty` (a bulk row): the value against its column. Without (an RPC parameter): inline type
// description and value.
std::expected<void, TdsError> encode_column_data(const ColumnData& value, std::vector<std::uint8_t>& out, const TypeInfo* ty);
void encode_done_token(const DoneToken& done, std::vector<std::uint8_t>& out);

}  // namespace quorvel::tds
