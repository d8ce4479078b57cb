#pragma once
// COLMETADATA and DONE records, the NULL value of a column and its SQL type text.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tds_client/tds/codec/column_data/column_data.hpp"
#include "tds_client/tds/codec/type_info.hpp"

namespace quorvel::tds {

struct ColumnBaseMetaData {
  std::uint16_t flags = 0;  // 0x0001 nullable, 0x0008 updateable
  TypeInfo ty;
  bool operator==(const ColumnBaseMetaData&) const = default;
};

struct MetaDataColumn {
  ColumnBaseMetaData base;
  std::string col_name;
  bool operator==(const MetaDataColumn&) const = default;
};

// Immutable once decoded; shared between the connection and every holder.
struct ColMetaDataToken {
  std::vector<MetaDataColumn> columns;
};

namespace done_status {
inline constexpr std::uint16_t kMore = 0x0001;
inline constexpr std::uint16_t kError = 0x0002;
inline constexpr std::uint16_t kInexact = 0x0004;
inline constexpr std::uint16_t kCount = 0x0010;
inline constexpr std::uint16_t kAttention = 0x0020;
inline constexpr std::uint16_t kRpcInBatch = 0x0080;
inline constexpr std::uint16_t kSrvError = 0x0100;
}  // namespace done_status

struct DoneToken {
  std::uint16_t status = 0;
  std::uint16_t cur_cmd = 0;
  std::uint64_t done_rows = 0;
  bool is_final() const { return status == 0; }
  bool has(std::uint16_t bit) const { return (status & bit) != 0; }
  bool operator==(const DoneToken&) const = default;
};

// NULL of a column's type; SSVariant and Udt have none (Protocol error).
std::expected<ColumnData, TdsError> column_null_value(const TypeInfo& ty);
// "int", "nvarchar(max)", "decimal(18,4)" ...; Protocol error for types without a text.
std::expected<std::string, TdsError> column_sql_type_text(const MetaDataColumn& column);
// The bulk column definition: the bracket-quoted name, a blank, the type text.
std::expected<std::string, TdsError> fmt_column_sql_type(const MetaDataColumn& column);

}  // namespace quorvel::tds
