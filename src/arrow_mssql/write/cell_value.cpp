/*
 * Renders Arrow cell values as debug text and turns converted SQL Server cells into the TDS
 * client's ColumnData. debug_text formats the payload slot that belongs to the value's kind and
 * wraps it in the name from kind_name. to_column_data works from a kind of its own and passes an
 * empty optional for a null cell, so the null keeps its column type. The functions share no state.
 */
#include "arrow_mssql/write/cell_value.hpp"

#include <algorithm>
#include <cmath>
#include <format>

#include "tds_client/tds/error.hpp"

namespace quorvel::arrow_mssql {
namespace {

// Indexed by the numeric value of ArrowCellValue::Kind, so the entries must stay in enumerator
// order.
constexpr std::array<std::string_view, 29> kKind = {
    "Null", "Boolean", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Decimal32",
    "Decimal64", "Decimal128", "Decimal256", "Date32", "Date64", "Time32Second", "Time32Millisecond",
    "Time64Microsecond", "Time64Nanosecond", "TimestampSecond", "TimestampMillisecond", "TimestampMicrosecond",
    "TimestampNanosecond", "Float32", "Float16", "Float64", "Utf8", "Binary"};

template <class F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = std::format("{}", v);
  // std::format prints 1.0 as 1, so the suffix keeps it readable as a float, while 1e+20 stays as
  // it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}


std::string int256_text(Int256 v) {
  const bool negative = (v.words[3] >> 63) != 0;
  if (negative) {  // two's complement negate
    bool carry = true;
    // The carry goes on only while a word wraps to zero: for -1 the words invert to 0, the lowest
    // becomes 1 and the carry ends.
    for (auto& w : v.words) {
      w = ~w;
      if (carry) carry = (++w == 0);
    }
  }
  std::string digits;
  // Each pass divides the whole value by 10 from the top word down and yields the lowest digit, so
  // 123 gives 3, 2, 1 until the reverse below. rem stays under 10, which keeps cur / 10 within 64
  // bits.
  while (std::ranges::any_of(v.words, [](std::uint64_t w) { return w != 0; })) {
    tds::uint128 rem = 0;
    for (int k = 3; k >= 0; --k) {
      const tds::uint128 cur = (rem << 64) | v.words[static_cast<std::size_t>(k)];
      v.words[static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(cur / 10);
      rem = cur % 10;
    }
    digits += static_cast<char>('0' + static_cast<int>(rem));
  }
  // Zero never enters the loop and would otherwise print as an empty string.
  if (digits.empty()) digits = "0";
  if (negative) digits += '-';
  std::ranges::reverse(digits);
  return digits;
}

std::string bytes_text(std::string_view b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out += ", ";
    // Without the unsigned cast, byte 0xFF would print as -1 where char is signed.
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return out + "]";
}

}  // namespace

std::string int128_text(int128 v) {
  // Subtracting in unsigned arithmetic also handles the smallest int128, whose signed negation
  // would overflow.
  if (v < 0) return "-" + tds::uint128_to_string(static_cast<tds::uint128>(0) - static_cast<tds::uint128>(v));
  return tds::uint128_to_string(static_cast<tds::uint128>(v));
}

std::string_view kind_name(ArrowCellValue::Kind kind) noexcept { return kKind[static_cast<std::size_t>(kind)]; }

std::string debug_text(const ArrowCellValue& v) {
  using K = ArrowCellValue::Kind;
  std::string payload;
  switch (v.kind) {
    case K::Null: return "Null";
    case K::Boolean: payload = v.u != 0 ? "true" : "false"; break;
    case K::UInt8:
    case K::UInt16:
    case K::UInt32:
    case K::UInt64: payload = std::to_string(v.u); break;
    case K::Decimal128: payload = int128_text(v.d128); break;
    case K::Decimal256: payload = int256_text(v.d256); break;
    case K::Float32:
    // Narrowing back to float prints 0.1 for a widened 0.1f instead of 0.10000000149011612.
    case K::Float16: payload = float_text(static_cast<float>(v.f)); break;
    case K::Float64: payload = float_text(v.f); break;
    case K::Utf8: payload = tds::debug_quote(v.bytes); break;
    case K::Binary: payload = bytes_text(v.bytes); break;
    default: payload = std::to_string(v.i); break;
  }
  return std::format("{}({})", kind_name(v.kind), payload);
}

tds::ColumnData to_column_data(const SqlServerCellValue& v) {
  using K = SqlServerCellValue::Kind;
  using tds::ColumnData;
  const bool n = v.is_null;
  auto opt = [n](auto x) { return n ? std::nullopt : std::optional(x); };
  switch (v.kind) {
    case K::Bit: return ColumnData::bit(opt(v.i != 0));
    case K::TinyInt: return ColumnData::u8(opt(static_cast<std::uint8_t>(v.i)));
    case K::SmallInt: return ColumnData::i16(opt(static_cast<std::int16_t>(v.i)));
    case K::Int: return ColumnData::i32(opt(static_cast<std::int32_t>(v.i)));
    case K::BigInt: return ColumnData::i64(opt(v.i));
    case K::Decimal:
      // Spelled out instead of using opt, whose argument is evaluated first, so new_with_scale
      // runs only for a cell that is not null.
      return ColumnData::numeric(n ? std::nullopt : std::optional(tds::Numeric::new_with_scale(v.decimal, v.scale)));
    case K::Date: return ColumnData::date(opt(v.temporal.datetime2.date));
    case K::Time: return ColumnData::time(opt(v.temporal.datetime2.time));
    case K::DateTime2: return ColumnData::datetime2(opt(v.temporal.datetime2));
    case K::DateTimeOffset: return ColumnData::datetimeoffset(opt(v.temporal));
    case K::Real: return ColumnData::f32(opt(static_cast<float>(v.f)));
    case K::Float: return ColumnData::f64(opt(v.f));
    case K::NVarChar: return ColumnData::string(n ? std::nullopt : std::optional(std::string(v.bytes)));
    case K::Binary:
      return ColumnData::binary(n ? std::nullopt
                                  : std::optional(std::vector<std::uint8_t>(v.bytes.begin(), v.bytes.end())));
  }
  return ColumnData::bit(std::nullopt);
}

}  // namespace quorvel::arrow_mssql
