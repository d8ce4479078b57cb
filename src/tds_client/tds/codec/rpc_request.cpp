/*
 * Builds the payloads of SQL batches and RPC requests and names the SQL type that declares a
 * parameter. Both payloads open with the same 22-byte header block holding the transaction
 * descriptor. A batch then carries just its text, while a request carries the procedure id, its
 * flags and the parameters back to back. The encoders append to `out`, and a failing parameter
 * leaves the bytes written before it in place, so a caller must drop the buffer on error.
 */
#include "tds_client/tds/codec/rpc_request.hpp"

#include <format>

#include "tds_client/tds/codec/bulk_load.hpp"
#include "tds_client/tds/codec/bytes.hpp"

namespace quorvel::tds {

void encode_all_headers(std::uint64_t transaction_descriptor, std::vector<std::uint8_t>& out) {
  // Both lengths count themselves. The header is 4 (length) + 2 (type) + 8 (descriptor) + 4
  // (outstanding requests) = 18, and the total adds its own 4 to make 22.
  put_u32_le(out, 22);
  put_u32_le(out, 18);
  put_u16_le(out, 2);
  put_u64_le(out, transaction_descriptor);
  put_u32_le(out, 1);
}

void encode_sql_batch(SqlBatch batch, std::vector<std::uint8_t>& out) {
  encode_all_headers(batch.transaction_descriptor, out);
  put_utf16le(out, batch.text);
}

std::expected<void, TdsError> encode_rpc_param(const RpcParam& param, std::vector<std::uint8_t>& out) {
  // The length goes out as a single byte of UTF-16 code units. Checking it before the first write
  // means an overlong name adds nothing to `out`.
  if (utf16_length(param.name) > 255) {
    return std::unexpected(TdsError::protocol(std::format("rpc parameter name longer than 255 UTF-16 code units")));
  }
  // The unit count is known only after conversion, so a zero is written here and patched at the
  // end. An index is kept because the vector may reallocate as it grows.
  const std::size_t len_at = out.size();
  put_u8(out, 0);
  const std::size_t units = put_utf16le(out, param.name);
  put_u8(out, param.flags);
  auto r = encode_column_data(param.value, out, nullptr);
  if (!r) return r;
  out[len_at] = static_cast<std::uint8_t>(units);
  return {};
}

std::expected<void, TdsError> encode_rpc_request(const RpcRequest& request, std::vector<std::uint8_t>& out) {
  encode_all_headers(request.transaction_descriptor, out);
  // 0xFFFF stands where a procedure name length would be and announces a numeric procedure id
  // instead.
  put_u16_le(out, 0xFFFF);
  put_u16_le(out, request.procedure);
  put_u16_le(out, request.flags);
  for (const auto& p : request.params) {
    auto r = encode_rpc_param(p, out);
    if (!r) return r;
  }
  return {};
}

std::string sql_type_name_for_param(const ColumnData& value) {
  switch (value.kind()) {
    case ColumnKind::U8: return "tinyint";
    case ColumnKind::I16: return "smallint";
    case ColumnKind::I32: return "int";
    case ColumnKind::I64: return "bigint";
    case ColumnKind::F32: return "float(24)";
    case ColumnKind::F64: return "float(53)";
    case ColumnKind::Bit: return "bit";
    case ColumnKind::String: {
      const auto& s = value.get<ColumnKind::String>();
      if (!s || s->size() <= 4000) return "nvarchar(4000)";
      if (s->size() > 1073741824) return "ntext(max)";
      return "nvarchar(max)";
    }
    case ColumnKind::Guid: return "uniqueidentifier";
    case ColumnKind::Binary: {
      const auto& b = value.get<ColumnKind::Binary>();
      return (b && b->size() <= 8000) ? "varbinary(8000)" : "varbinary(max)";
    }
    case ColumnKind::Numeric: {
      const auto& n = value.get<ColumnKind::Numeric>();
      if (!n) return "numeric";
      return std::format("numeric({},{})", numeric_precision(*n), n->scale);
    }
    case ColumnKind::Xml: return "xml";
    case ColumnKind::DateTime: return "datetime";
    case ColumnKind::SmallDateTime: return "smalldatetime";
    case ColumnKind::Time: return "time";
    case ColumnKind::Date: return "date";
    case ColumnKind::DateTime2: return "datetime2";
    case ColumnKind::DateTimeOffset: return "datetimeoffset";
  }
  return "sql_variant";
}

}  // namespace quorvel::tds
