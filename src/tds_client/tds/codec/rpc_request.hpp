#pragma once
// SQL batch and RPC request payloads.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tds_client/tds/codec/column_data/column_data.hpp"

namespace quorvel::tds {

struct SqlBatch {
  std::string text;
  std::uint64_t transaction_descriptor = 0;
};

struct RpcParam {
  std::string name;
  std::uint8_t flags = 0;  // 0x01 by reference, 0x02 default value
  ColumnData value;
};

inline constexpr std::uint16_t kProcSpExecuteSql = 10;

struct RpcRequest {
  std::uint16_t procedure = kProcSpExecuteSql;
  std::uint16_t flags = 0;
  std::vector<RpcParam> params;
  std::uint64_t transaction_descriptor = 0;
};

// ALL_HEADERS with the transaction descriptor header (22 bytes).
void encode_all_headers(std::uint64_t transaction_descriptor, std::vector<std::uint8_t>& out);
void encode_sql_batch(SqlBatch batch, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_rpc_request(const RpcRequest& request, std::vector<std::uint8_t>& out);
std::expected<void, TdsError> encode_rpc_param(const RpcParam& param, std::vector<std::uint8_t>& out);
// Declared SQL type of a parameter value, for the parameter declaration list.
std::string sql_type_name_for_param(const ColumnData& value);

}  // namespace quorvel::tds
