/*
 * Renders column values as debug text and reads query results out as a bool or a 64-bit integer.
 * ColumnData::debug visits the active alternative and lets overload resolution pick the
 * payload_text for its type. The two conversions return the stored optional when the kind fits,
 * and otherwise put the debug text into a conversion error.
 */
#include "tds_client/tds/codec/column_data/column_data.hpp"

#include <charconv>
#include <cmath>
#include <format>

namespace quorvel::tds {

std::string_view column_kind_name(ColumnKind k) {
  // Indexed by the enum value without a range check, so the order must match ColumnKind.
  static constexpr std::string_view names[] = {"U8",   "I16",     "I32",      "I64",           "F32",  "F64",
                                               "Bit",  "String",  "Guid",     "Binary",        "Numeric", "Xml",
                                               "DateTime", "SmallDateTime", "Time", "Date", "DateTime2", "DateTimeOffset"};
  return names[static_cast<std::size_t>(k)];
}

namespace {

template <class F>
std::string float_text(F v) {
  // NaN and infinity leave early because the suffix step below would turn "inf" into "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // A whole number such as 5 prints as "5" and becomes "5.0", while "1e+20" already reads as a
  // float and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string payload_text(std::uint8_t v) { return std::to_string(v); }
std::string payload_text(std::int16_t v) { return std::to_string(v); }
std::string payload_text(std::int32_t v) { return std::to_string(v); }
std::string payload_text(std::int64_t v) { return std::to_string(v); }
std::string payload_text(float v) { return float_text(v); }
std::string payload_text(double v) { return float_text(v); }
std::string payload_text(bool v) { return v ? "true" : "false"; }
std::string payload_text(const std::string& v) { return debug_quote(v); }
std::string payload_text(const Guid& g) {
  std::string s;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping. Bytes print in stored
    // order.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += std::format("{:02x}", g[i]);
  }
  return s;
}
std::string payload_text(const std::vector<std::uint8_t>& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}
std::string payload_text(const Numeric& n) { return n.to_string(); }
std::string payload_text(const XmlData& x) {
  std::string schema = "None";
  if (x.schema) {
    schema = std::format("Some(XmlSchema {{ db_name: {}, owner: {}, collection: {} }})", debug_quote(x.schema->db_name),
                         debug_quote(x.schema->owner), debug_quote(x.schema->collection));
  }
  return std::format("XmlData {{ data: {}, schema: {} }}", debug_quote(x.data), schema);
}
// Takes the payloads without an overload above, which are the six date and time types. The
// constraint limits it to types that have a debug_text.
template <class T>
std::string payload_text(const T& t)
  requires requires { debug_text(t); }
{
  return debug_text(t);
}

}  // namespace

std::string ColumnData::debug() const {
  std::string inner = std::visit(
      [](const auto& o) -> std::string { return o ? "Some(" + payload_text(*o) + ")" : std::string("None"); }, value);
  return std::string(column_kind_name(kind())) + "(" + inner + ")";
}

std::expected<std::optional<bool>, TdsError> bool_from_column_data(const ColumnData& v) {
  // A NULL bit is a success holding an empty optional, not an error.
  if (v.kind() == ColumnKind::Bit) return v.get<ColumnKind::Bit>();
  return std::unexpected(TdsError::conversion(std::format("cannot interpret {} as an bool value", v.debug())));
}

std::expected<std::optional<std::int64_t>, TdsError> i64_from_column_data(const ColumnData& v) {
  if (v.kind() == ColumnKind::I64) return v.get<ColumnKind::I64>();
  // These two kinds are accepted only as NULL: I32(None) gives an empty optional, but I32(Some(5))
  // is an error, as is a NULL I16.
  if ((v.kind() == ColumnKind::U8 || v.kind() == ColumnKind::I32) && v.is_null()) return std::optional<std::int64_t>{};
  return std::unexpected(TdsError::conversion(std::format("cannot interpret {} as an i64 value", v.debug())));
}

}  // namespace quorvel::tds
