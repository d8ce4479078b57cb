#pragma once
// Decoding one column value from ROW, NBCROW or RETURNVALUE bytes, given the column's type.
// Like every decoder of server bytes these read through a bounded Reader and report Incomplete
// (never consuming) when the bytes are not all there yet.

#include <optional>

#include "tds_client/tds/codec/bytes.hpp"
#include "tds_client/tds/codec/column_data/column_data.hpp"
#include "tds_client/tds/codec/type_info.hpp"

namespace quorvel::tds {

Decoded<ColumnData> decode_column_data(Reader& r, const TypeInfo& ty);

// Short (u16 count) layout when declared_len < 0xFFFF, else partially length-prefixed chunks.
// nullopt is NULL. Space is reserved only for chunk bytes actually present.
Decoded<std::optional<Bytes>> decode_plp(Reader& r, std::uint64_t declared_len);

// Temporal bodies (the length byte has been read by the caller).
Decoded<Time> decode_time(Reader& r, std::uint64_t scale, std::int64_t body_len);
Decoded<Date> decode_date(Reader& r);
Decoded<DateTime2> decode_datetime2(Reader& r, std::uint64_t scale, std::int64_t time_len);
Decoded<DateTimeOffset> decode_datetimeoffset(Reader& r, std::uint64_t scale, std::int64_t time_len);
Decoded<ColumnData> decode_datetimen(Reader& r, std::uint8_t len_byte, std::uint64_t declared_len);

}  // namespace quorvel::tds
