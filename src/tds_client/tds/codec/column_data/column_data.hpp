/*
 * Keeps a decoded value in a variant whose index doubles as its kind, so no separate tag can get
 * out of step. The factories fix the kind at compile time through make, and readers check kind()
 * before calling get with the same kind. A NULL keeps its kind, because the optional sits inside
 * the alternative.
 */
#pragma once
// One SQL Server value: eighteen variants, each with an optional payload (absent = NULL).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tds_client/tds/error.hpp"
#include "tds_client/tds/numeric.hpp"
#include "tds_client/tds/time.hpp"
#include "tds_client/tds/xml.hpp"

namespace quorvel::tds {

using Guid = std::array<std::uint8_t, 16>;  // RFC 4122 byte order

// The enumerator values serve as variant indexes and as indexes into the table of
// column_kind_name. A new kind therefore goes at the same position in this list, in Value and in
// that table.
enum class ColumnKind : std::uint8_t {
  U8, I16, I32, I64, F32, F64, Bit, String, Guid, Binary, Numeric, Xml,
  DateTime, SmallDateTime, Time, Date, DateTime2, DateTimeOffset,
};
std::string_view column_kind_name(ColumnKind k);

struct ColumnData {
  // Alternative i is ColumnKind i.
  using Value = std::variant<std::optional<std::uint8_t>, std::optional<std::int16_t>, std::optional<std::int32_t>,
                             std::optional<std::int64_t>, std::optional<float>, std::optional<double>,
                             std::optional<bool>, std::optional<std::string>, std::optional<Guid>,
                             std::optional<std::vector<std::uint8_t>>, std::optional<Numeric>, std::optional<XmlData>,
                             std::optional<DateTime>, std::optional<SmallDateTime>, std::optional<Time>,
                             std::optional<Date>, std::optional<DateTime2>, std::optional<DateTimeOffset>>;
  // A default-constructed ColumnData holds the first alternative, so it is a NULL U8 until
  // something is assigned.
  Value value;

  // Selects the alternative by position, so the kind comes from K and the payload has to convert
  // to the optional at that index.
  template <ColumnKind K>
  static ColumnData make(std::variant_alternative_t<static_cast<std::size_t>(K), Value> v) {
    return ColumnData{Value{std::in_place_index<static_cast<std::size_t>(K)>, std::move(v)}};
  }
  // Builds a NULL of kind K, for callers that know the kind only as a template argument.
  template <ColumnKind K>
  static ColumnData null() {
    return ColumnData{Value{std::in_place_index<static_cast<std::size_t>(K)>, std::nullopt}};
  }
  // Throws std::bad_variant_access when K is not the active kind. The result is a reference to the
  // stored optional, so it lives no longer than this object and may still be empty.
  template <ColumnKind K>
  const auto& get() const {
    return std::get<static_cast<std::size_t>(K)>(value);
  }

  // These factories accept a plain value or std::nullopt: i32(5) is I32(Some(5)) and
  // i32(std::nullopt) is I32(None).
  static ColumnData u8(std::optional<std::uint8_t> v) { return make<ColumnKind::U8>(v); }
  static ColumnData i16(std::optional<std::int16_t> v) { return make<ColumnKind::I16>(v); }
  static ColumnData i32(std::optional<std::int32_t> v) { return make<ColumnKind::I32>(v); }
  static ColumnData i64(std::optional<std::int64_t> v) { return make<ColumnKind::I64>(v); }
  static ColumnData f32(std::optional<float> v) { return make<ColumnKind::F32>(v); }
  static ColumnData f64(std::optional<double> v) { return make<ColumnKind::F64>(v); }
  static ColumnData bit(std::optional<bool> v) { return make<ColumnKind::Bit>(v); }
  static ColumnData string(std::optional<std::string> v) { return make<ColumnKind::String>(std::move(v)); }
  static ColumnData guid(std::optional<Guid> v) { return make<ColumnKind::Guid>(v); }
  static ColumnData binary(std::optional<std::vector<std::uint8_t>> v) { return make<ColumnKind::Binary>(std::move(v)); }
  static ColumnData numeric(std::optional<Numeric> v) { return make<ColumnKind::Numeric>(v); }
  static ColumnData xml(std::optional<XmlData> v) { return make<ColumnKind::Xml>(std::move(v)); }
  static ColumnData datetime(std::optional<DateTime> v) { return make<ColumnKind::DateTime>(v); }
  static ColumnData smalldatetime(std::optional<SmallDateTime> v) { return make<ColumnKind::SmallDateTime>(v); }
  static ColumnData time(std::optional<Time> v) { return make<ColumnKind::Time>(v); }
  static ColumnData date(std::optional<Date> v) { return make<ColumnKind::Date>(v); }
  static ColumnData datetime2(std::optional<DateTime2> v) { return make<ColumnKind::DateTime2>(v); }
  static ColumnData datetimeoffset(std::optional<DateTimeOffset> v) { return make<ColumnKind::DateTimeOffset>(v); }

  // The cast holds only while Value and ColumnKind list their entries in the same order.
  ColumnKind kind() const { return static_cast<ColumnKind>(value.index()); }
  bool is_null() const {
    return std::visit([](const auto& o) { return !o.has_value(); }, value);
  }
  std::string debug() const;  // I32(Some(5)), Bit(None), String(Some("a")) ...
  // Compares the kind before the payload, so I32(None) and I64(None) differ. An F64 holding NaN is
  // not equal to itself.
  bool operator==(const ColumnData& o) const = default;
};

// Conversions used for query results.
std::expected<std::optional<bool>, TdsError> bool_from_column_data(const ColumnData& v);
std::expected<std::optional<std::int64_t>, TdsError> i64_from_column_data(const ColumnData& v);

}  // namespace quorvel::tds
