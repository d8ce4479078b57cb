#pragma once
// The reference the direct encoder is checked against: every cell converted on its own into the TDS
// client's values with plain arithmetic, then encoded by the client's ROW encoder against column
// metadata of the planned types.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "arrow_mssql/write/direct/column.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"

namespace quorvel::arrow_mssql::direct::testing {

tds::MetaDataColumn oracle_metadata(const CellSpec& spec);

// ROW tokens of rows start .. start + count - 1, or the text of the first refused cell.
std::expected<std::vector<std::uint8_t>, std::string> oracle_rows(std::span<const BoundColumn> columns, std::size_t start,
                                                                  std::size_t count);

}  // namespace quorvel::arrow_mssql::direct::testing
