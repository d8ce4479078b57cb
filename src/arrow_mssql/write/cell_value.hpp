#pragma once
// The values of the token-row path: a cell as read from Arrow, and a cell converted to its planned
// SQL Server type. Text and bytes are borrowed from the record batch.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tds_client/tds/codec/column_data/column_data.hpp"
#include "tds_client/tds/numeric.hpp"
#include "tds_client/tds/time.hpp"

namespace quorvel::arrow_mssql {

using tds::int128;

// 256-bit two's-complement unscaled value, little-endian 64-bit words.
struct Int256 {
  std::array<std::uint64_t, 4> words{};
  friend bool operator==(const Int256&, const Int256&) = default;
};

struct ArrowCellValue {
  enum class Kind : std::uint8_t {
    Null, Boolean, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Decimal32, Decimal64, Decimal128,
    Decimal256, Date32, Date64, Time32Second, Time32Millisecond, Time64Microsecond, Time64Nanosecond,
    TimestampSecond, TimestampMillisecond, TimestampMicrosecond, TimestampNanosecond, Float32, Float16, Float64,
    Utf8, Binary,
  };
  Kind kind = Kind::Null;
  // One payload slot per representation; which one is set follows from `kind`.
  std::int64_t i = 0;   // signed integers, Decimal32/64, dates, times, timestamps
  std::uint64_t u = 0;  // unsigned integers, Boolean (0/1)
  int128 d128 = 0;      // Decimal128
  Int256 d256;          // Decimal256
  double f = 0;         // Float16/32 (widened exactly), Float64
  std::string_view bytes;  // Utf8, Binary

  static ArrowCellValue null() { return {}; }
  static ArrowCellValue signed_value(Kind k, std::int64_t v) { ArrowCellValue c; c.kind = k; c.i = v; return c; }
  static ArrowCellValue unsigned_value(Kind k, std::uint64_t v) { ArrowCellValue c; c.kind = k; c.u = v; return c; }
  static ArrowCellValue float_value(Kind k, double v) { ArrowCellValue c; c.kind = k; c.f = v; return c; }
  static ArrowCellValue decimal128(int128 v) { ArrowCellValue c; c.kind = Kind::Decimal128; c.d128 = v; return c; }
  static ArrowCellValue decimal256(Int256 v) { ArrowCellValue c; c.kind = Kind::Decimal256; c.d256 = v; return c; }
  static ArrowCellValue text(Kind k, std::string_view v) { ArrowCellValue c; c.kind = k; c.bytes = v; return c; }
};

std::string_view kind_name(ArrowCellValue::Kind kind) noexcept;
// Decimal digits with a leading minus sign when negative.
std::string int128_text(int128 v);
// Debug form: Null, Int32(5), Float32(NaN), Utf8("a\"b"), Binary([104, 105]), Decimal128(-12300).
std::string debug_text(const ArrowCellValue& value);

struct SqlServerCellValue {
  enum class Kind : std::uint8_t {
    Bit, TinyInt, SmallInt, Int, BigInt, Decimal, Date, Time, DateTime2, DateTimeOffset, Real, Float, NVarChar, Binary,
  };
  Kind kind = Kind::Bit;
  bool is_null = true;
  std::int64_t i = 0;   // Bit (0/1), TinyInt, SmallInt, Int, BigInt
  int128 decimal = 0;   // Decimal unscaled value
  std::uint8_t scale = 0;  // Decimal scale
  tds::DateTimeOffset temporal;  // Date (date), Time (datetime2.time), DateTime2 (datetime2), DateTimeOffset
  double f = 0;  // Real, Float
  std::string_view bytes;  // NVarChar, Binary (borrowed)

  static SqlServerCellValue null_of(Kind k) { SqlServerCellValue v; v.kind = k; return v; }
};

// The owned ColumnData of a converted cell (text and bytes copied).
tds::ColumnData to_column_data(const SqlServerCellValue& value);

}  // namespace quorvel::arrow_mssql
