/*
 * Turns the bytes of one column value into a ColumnData, with the layout chosen by the column's
 * type. decode_column_data sends fixed, sized, decimal and xml types down separate paths; byte
 * strings meet again in decode_plp, and the larger temporal decoders are built from the smaller
 * ones. Short reads return zeros, so a path checks the Reader before it hands out a value. A
 * Reader that ran short stays short, so a retry needs a new one placed at the start of the value.
 */
#include "tds_client/tds/codec/column_data/decode.hpp"

#include <format>

#include "tds_client/tds/codec/encoding.hpp"

namespace quorvel::tds {
namespace {

constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;

// Goes through r.fail, so a reader that is already short reports Incomplete and not a protocol
// error based on zeros.
std::unexpected<DecodeFault> protocol(const Reader& r, std::string text) { return r.fail(TdsError::protocol(std::move(text))); }

// The amount arrives as an integer count of ten-thousandths: 12345 becomes 1.2345. A length of
// zero is NULL.
Decoded<ColumnData> money(Reader& r, std::uint64_t n) {
  if (n == 0) return ColumnData::f64(std::nullopt);
  if (n == 4) {
    const auto v = static_cast<std::int32_t>(r.u32_le());
    if (!r) return r.incomplete();
    return ColumnData::f64(static_cast<double>(v) / 10000.0);
  }
  if (n == 8) {
    const auto high = static_cast<std::int32_t>(r.u32_le());
    const auto low = r.u32_le();
    if (!r) return r.incomplete();
    // The high half comes first and carries the sign, while the low half is unsigned. For -1 the
    // halves are -1 and 4294967295, which add up to -1 and give -0.0001. Very large amounts exceed
    // the 53 bits of precision in a double and get rounded.
    const double v = static_cast<double>(static_cast<std::int64_t>(high) * 4294967296LL) + static_cast<double>(low);
    return ColumnData::f64(v / 10000.0);
  }
  return protocol(r, std::format("money: length of {} is invalid", n));
}

Guid reorder_guid(ByteSpan b) {
  Guid g{};
  // The first three groups arrive little-endian, so wire bytes 33 22 11 00 are stored as 00 11 22
  // 33. The last eight bytes keep their order. b must hold 16 bytes, which the caller ensures.
  static constexpr std::size_t order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
  for (std::size_t i = 0; i < 8; ++i) g[i] = b[order[i]];
  for (std::size_t i = 8; i < 16; ++i) g[i] = b[i];
  return g;
}

Decoded<ColumnData> decimal(Reader& r, std::uint8_t scale) {
  const std::uint8_t len = r.u8();
  if (!r) return r.incomplete();
  if (len == 0) return ColumnData::numeric(std::nullopt);
  const std::uint8_t sign = r.u8();
  if (!r) return r.incomplete();
  if (sign > 1) return protocol(r, "decimal: invalid sign");
  // The length includes the sign byte, leaving a magnitude of 4, 8, 12 or 16 bytes.
  if (len != 5 && len != 9 && len != 13 && len != 17) {
    return protocol(r, std::format("decimal/numeric: invalid length of {} received", len));
  }
  auto mag_bytes = r.take(len - 1u);
  if (!r) return r.incomplete();
  uint128 mag = 0;
  // The magnitude is little-endian, so it is built from the last byte down: 39 30 00 00 gives
  // 0x3039, or 12345, which is 123.45 at scale 2.
  for (std::size_t i = mag_bytes.size(); i-- > 0;) mag = (mag << 8) | mag_bytes[i];
  // With the top bit clear, the magnitude fits int128 and negating it cannot overflow.
  if (mag >> 127) return protocol(r, "decimal/numeric: value out of range");
  if (scale > kMaxNumericScale) return protocol(r, std::format("decimal/numeric: invalid scale {}", scale));
  const auto v = static_cast<int128>(mag);
  // A sign byte of 0 means negative and 1 means positive.
  return ColumnData::numeric(Numeric::new_with_scale(sign == 0 ? -v : v, scale));
}

Decoded<std::optional<std::string>> utf16_text(Reader& r, std::uint64_t declared_len) {
  QV_TDS_TRY(bytes, decode_plp(r, declared_len));
  // NULL stays an empty optional, distinct from an empty string, which goes on and converts to "".
  if (!bytes) return std::optional<std::string>{};
  if (bytes->size() % 2 != 0) return protocol(r, "nvarchar: invalid plp length");
  std::string s;
  if (!utf16le_to_utf8(*bytes, s)) return r.fail(TdsError::utf16());
  return std::optional<std::string>{std::move(s)};
}

// The bytes have already been taken; r serves only to build the faults.
Decoded<ColumnData> codepage_string(Reader& r, ByteSpan bytes, const std::optional<Collation>& collation) {
  if (!collation) return r.fail(TdsError::encoding("character column without collation"));
  auto enc = collation_encoding(*collation);
  if (!enc) return r.fail(enc.error());
  auto text = decode_text(*enc, bytes);
  if (!text) return r.fail(text.error());
  return ColumnData::string(std::move(*text));
}

Decoded<ColumnData> string(Reader& r, const VarLenContext& ctx) {
  if (ctx.type == VarLenType::NVarchar || ctx.type == VarLenType::NChar) {
    QV_TDS_TRY(text, utf16_text(r, ctx.len));
    return ColumnData::string(std::move(text));
  }
  QV_TDS_TRY(bytes, decode_plp(r, ctx.len));
  // NULL returns before the collation is looked at, so it decodes even in a column that has none.
  if (!bytes) return ColumnData::string(std::nullopt);
  return codepage_string(r, *bytes, ctx.collation);
}

// Text, NText and Image: text pointer, timestamp, then a u32 length and the bytes.
Decoded<ColumnData> text_pointer(Reader& r, const VarLenContext& ctx) {
  const std::uint8_t ptr_len = r.u8();
  if (!r) return r.incomplete();
  // A zero pointer length is the whole value: no timestamp, length or data follows a NULL.
  if (ptr_len == 0) return ctx.type == VarLenType::Image ? ColumnData::binary(std::nullopt) : ColumnData::string(std::nullopt);
  r.skip(ptr_len);
  r.skip(8);
  if (!r) return r.incomplete();
  // Checking the encoding here reports a bad collation without waiting for the body to arrive.
  // codepage_string looks it up again to decode.
  if (ctx.type == VarLenType::Text) {
    if (!ctx.collation) return r.fail(TdsError::encoding("character column without collation"));
    auto enc = collation_encoding(*ctx.collation);
    if (!enc) return r.fail(enc.error());
  }
  const std::uint32_t len = r.u32_le();
  auto bytes = r.take(len);
  if (!r) return r.incomplete();
  switch (ctx.type) {
    case VarLenType::Image: return ColumnData::binary(Bytes(bytes.begin(), bytes.end()));
    case VarLenType::NText: {
      // An odd byte count cannot be UTF-16; refuse it rather than leave a byte behind.
      if (len % 2 != 0) return protocol(r, std::format("ntext: odd byte count {}", len));
      std::string s;
      if (!utf16le_to_utf8(bytes, s)) return r.fail(TdsError::utf16());
      return ColumnData::string(std::move(s));
    }
    default: return codepage_string(r, bytes, ctx.collation);
  }
}

// Fixed types have no length byte, so apart from Null, which reads nothing, they cannot be NULL
// here.
Decoded<ColumnData> fixed(Reader& r, FixedLenType t) {
  ColumnData v;
  switch (t) {
    case FixedLenType::Null: return ColumnData::bit(std::nullopt);
    case FixedLenType::Int1: v = ColumnData::u8(r.u8()); break;
    case FixedLenType::Bit: v = ColumnData::bit(r.u8() != 0); break;
    case FixedLenType::Int2: v = ColumnData::i16(static_cast<std::int16_t>(r.u16_le())); break;
    case FixedLenType::Int4: v = ColumnData::i32(static_cast<std::int32_t>(r.u32_le())); break;
    case FixedLenType::Int8: v = ColumnData::i64(static_cast<std::int64_t>(r.u64_le())); break;
    case FixedLenType::Float4: v = ColumnData::f32(r.f32_le()); break;
    case FixedLenType::Float8: v = ColumnData::f64(r.f64_le()); break;
    case FixedLenType::Money4: return money(r, 4);
    case FixedLenType::Money: return money(r, 8);
    case FixedLenType::Datetime4: {
      const auto days = r.u16_le();
      const auto mins = r.u16_le();
      v = ColumnData::smalldatetime(SmallDateTime{days, mins});
      break;
    }
    case FixedLenType::Datetime: {
      const auto days = static_cast<std::int32_t>(r.u32_le());
      const auto frac = r.u32_le();
      v = ColumnData::datetime(DateTime{days, frac});
      break;
    }
  }
  // One check covers the reads of the cases that break out of the switch; a value built from the
  // zeros of a short read is dropped here.
  if (!r) return r.incomplete();
  return v;
}

// Handles the types with their own length layout first. The rest start with a one-byte length,
// where zero means NULL.
Decoded<ColumnData> sized(Reader& r, const VarLenContext& ctx) {
  switch (ctx.type) {
    case VarLenType::BigVarBin:
    case VarLenType::BigBinary: {
      QV_TDS_TRY(bytes, decode_plp(r, ctx.len));
      return ColumnData::binary(std::move(bytes));
    }
    case VarLenType::BigVarChar: case VarLenType::BigChar: case VarLenType::NVarchar: case VarLenType::NChar:
      return string(r, ctx);
    case VarLenType::Text: case VarLenType::NText: case VarLenType::Image:
      return text_pointer(r, ctx);
    default: break;
  }
  // Must stay below the first switch: the types handled there would otherwise lose the first byte
  // of their own length field.
  const std::uint8_t len = r.u8();
  if (!r) return r.incomplete();
  switch (ctx.type) {
    case VarLenType::Bitn:
      if (len == 0) return ColumnData::bit(std::nullopt);
      if (len != 1) return protocol(r, std::format("bitn: length of {} is invalid", len));
      {
        const bool b = r.u8() != 0;
        if (!r) return r.incomplete();
        return ColumnData::bit(b);
      }
    case VarLenType::Intn: {
      ColumnData v;
      switch (len) {
        case 0:
          // A NULL has no width of its own, so the declared size picks the kind: 4 gives
          // I32(None). A present value goes by its actual length, whatever the column declared.
          if (ctx.len == 1) return ColumnData::u8(std::nullopt);
          if (ctx.len == 2) return ColumnData::i16(std::nullopt);
          if (ctx.len == 4) return ColumnData::i32(std::nullopt);
          return ColumnData::i64(std::nullopt);
        case 1: v = ColumnData::u8(r.u8()); break;
        case 2: v = ColumnData::i16(static_cast<std::int16_t>(r.u16_le())); break;
        case 4: v = ColumnData::i32(static_cast<std::int32_t>(r.u32_le())); break;
        case 8: v = ColumnData::i64(static_cast<std::int64_t>(r.u64_le())); break;
        default: return protocol(r, std::format("intn: length of {} is invalid", len));
      }
      if (!r) return r.incomplete();
      return v;
    }
    case VarLenType::Floatn: {
      // As with Intn, the declared size decides which kind of NULL this is.
      if (len == 0) return ctx.len == 4 ? ColumnData::f32(std::nullopt) : ColumnData::f64(std::nullopt);
      ColumnData v;
      if (len == 4) {
        v = ColumnData::f32(r.f32_le());
      } else if (len == 8) {
        v = ColumnData::f64(r.f64_le());
      } else {
        return protocol(r, std::format("floatn: length of {} is invalid", len));
      }
      if (!r) return r.incomplete();
      return v;
    }
    case VarLenType::Money: return money(r, len);
    case VarLenType::Guid: {
      if (len == 0) return ColumnData::guid(std::nullopt);
      if (len != 16) return protocol(r, std::format("guid: length of {} is invalid", len));
      auto b = r.take(16);
      if (!r) return r.incomplete();
      return ColumnData::guid(reorder_guid(b));
    }
    case VarLenType::Daten: {
      if (len == 0) return ColumnData::date(std::nullopt);
      if (len != 3) return protocol(r, std::format("daten: length of {} is invalid", len));
      QV_TDS_TRY(d, decode_date(r));
      return ColumnData::date(d);
    }
    case VarLenType::Timen: {
      if (len == 0) return ColumnData::time(std::nullopt);
      // For the time types ctx.len carries the scale, not a byte count; len is the size of the
      // body.
      QV_TDS_TRY(t, decode_time(r, ctx.len, len));
      return ColumnData::time(t);
    }
    case VarLenType::Datetime2: {
      if (len == 0) return ColumnData::datetime2(std::nullopt);
      // Three of the bytes are the date: at scale 7 a length of 8 leaves 5 for the time. The
      // subtraction is signed, so a length of 2 becomes -1 and fails the width check instead of
      // wrapping around.
      QV_TDS_TRY(t, decode_datetime2(r, ctx.len, std::int64_t{len} - 3));
      return ColumnData::datetime2(t);
    }
    case VarLenType::DatetimeOffsetn: {
      if (len == 0) return ColumnData::datetimeoffset(std::nullopt);
      // Takes off three date bytes and two offset bytes, so scale 7 needs a length of 10.
      QV_TDS_TRY(t, decode_datetimeoffset(r, ctx.len, std::int64_t{len} - 5));
      return ColumnData::datetimeoffset(t);
    }
    case VarLenType::Datetimen: return decode_datetimen(r, len, ctx.len);
    default: break;
  }
  return protocol(r, std::format("no value layout for column type {}", type_name(ctx.type)));
}

}  // namespace

Decoded<std::optional<Bytes>> decode_plp(Reader& r, std::uint64_t declared_len) {
  if (declared_len < 0xFFFF) {
    const std::uint16_t count = r.u16_le();
    if (!r) return r.incomplete();
    // A count of 0xFFFF is NULL, while 0 is a present but empty value.
    if (count == 0xFFFF) return std::optional<Bytes>{};
    auto b = r.take(count);
    if (!r) return r.incomplete();
    return std::optional<Bytes>{Bytes(b.begin(), b.end())};
  }
  const std::uint64_t total = r.u64_le();
  if (!r) return r.incomplete();
  // Apart from this NULL marker the total is not used; the chunk headers decide the size.
  if (total == kPlpNull) return std::optional<Bytes>{};
  // The announced total is not trusted: walk the chunk headers first, so space is reserved only
  // for bytes that have arrived, and an incomplete value costs no copying.
  Reader scan = r;
  // Scanning a copy leaves r at the first chunk header for the copying pass. Chunks of 3 and 2
  // bytes followed by a zero header give a sum of 5.
  std::size_t sum = 0;
  while (true) {
    const std::uint32_t n = scan.u32_le();
    if (!scan) return scan.incomplete();
    // A zero header ends the value, so an empty value is just this header.
    if (n == 0) break;
    scan.skip(n);
    if (!scan) return scan.incomplete();
    sum += n;
  }
  Bytes out;
  out.reserve(sum);
  // Walks the same headers the scan has already found complete, so these reads do not run short.
  while (true) {
    const std::uint32_t n = r.u32_le();
    if (n == 0) break;
    auto chunk = r.take(n);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  if (!r) return r.incomplete();
  return std::optional<Bytes>{std::move(out)};
}

// The scale fixes the width: 0 to 2 take 3 bytes, 3 and 4 take 4, and 5 to 7 take 5. The body
// length has to match exactly, which also refuses a negative one from the callers' subtraction.
Decoded<Time> decode_time(Reader& r, std::uint64_t scale, std::int64_t body_len) {
  std::int64_t width = 5;
  if (scale <= 2) width = 3;
  else if (scale <= 4) width = 4;
  if (scale > 7 || body_len != width) return protocol(r, std::format("timen: invalid length {}", scale));
  const std::uint64_t inc = r.uint_le(static_cast<std::size_t>(width));
  if (!r) return r.incomplete();
  return Time{inc, static_cast<std::uint8_t>(scale)};
}

Decoded<Date> decode_date(Reader& r) {
  const auto days = static_cast<std::uint32_t>(r.uint_le(3));
  if (!r) return r.incomplete();
  return Date{days};
}

Decoded<DateTime2> decode_datetime2(Reader& r, std::uint64_t scale, std::int64_t time_len) {
  // The time comes before the date on the wire, although DateTime2 is built with the date first.
  QV_TDS_TRY(t, decode_time(r, scale, time_len));
  QV_TDS_TRY(d, decode_date(r));
  return DateTime2{d, t};
}

Decoded<DateTimeOffset> decode_datetimeoffset(Reader& r, std::uint64_t scale, std::int64_t time_len) {
  QV_TDS_TRY(dt, decode_datetime2(r, scale, time_len));
  // Read as unsigned and cast, because the offset can be negative: FF FF is -1.
  const auto offset = static_cast<std::int16_t>(r.u16_le());
  if (!r) return r.incomplete();
  return DateTimeOffset{dt, offset};
}

// The length byte picks the layout, 8 for DateTime and 4 for SmallDateTime. At zero the declared
// length says which of the two is NULL.
Decoded<ColumnData> decode_datetimen(Reader& r, std::uint8_t len, std::uint64_t declared) {
  if (len == 8) {
    const auto days = static_cast<std::int32_t>(r.u32_le());
    const auto frac = r.u32_le();
    if (!r) return r.incomplete();
    return ColumnData::datetime(DateTime{days, frac});
  }
  if (len == 4) {
    const auto days = r.u16_le();
    const auto mins = r.u16_le();
    if (!r) return r.incomplete();
    return ColumnData::smalldatetime(SmallDateTime{days, mins});
  }
  if (len == 0 && declared == 4) return ColumnData::smalldatetime(std::nullopt);
  if (len == 0 && declared == 8) return ColumnData::datetime(std::nullopt);
  return protocol(r, std::format("datetimen: length of {} is invalid", declared));
}

Decoded<ColumnData> decode_column_data(Reader& r, const TypeInfo& ty) {
  if (const auto* f = ty.as_fixed()) return fixed(r, f->type);
  if (const auto* s = ty.as_sized()) return sized(r, s->ctx);
  if (const auto* p = ty.as_precision()) {
    // Only decimal and numeric have a value layout among the types that carry a precision.
    if (p->ty != VarLenType::Decimaln && p->ty != VarLenType::Numericn) {
      return protocol(r, std::format("no value layout for column type {}", type_name(p->ty)));
    }
    return decimal(r, p->scale);
  }
  // Dereferenced without a check, so a type that is none of the three above must be xml.
  const auto& x = *ty.as_xml();
  // Any declared length of 0xFFFF or more selects the chunked layout in decode_plp, and this
  // constant does that for xml.
  QV_TDS_TRY(text, utf16_text(r, 0xFFFFFFFFFFFFFFFEull));
  if (!text) return ColumnData::xml(std::nullopt);
  // The schema comes from the column's type, not from the value's bytes, and a NULL carries none.
  return ColumnData::xml(XmlData{std::move(*text), x.schema});
}

}  // namespace quorvel::tds
