/*
 * Turns column values and column descriptions into TDS bytes appended to a caller's vector. A bulk
 * message is built as column metadata, then rows, then a done token; rows carry bare values, so
 * they can be read only against the column types sent before them. encode_column_data splits the
 * work: with a type it checks and shapes the value for that column, without one it writes a type
 * description derived from the value itself. Both paths share the small put_ helpers for text,
 * bytes, GUIDs, floats and decimals. Errors come back as results, and bytes appended before a
 * failure stay in the vector.
 */
#include "tds_client/tds/codec/bulk_load.hpp"

#include <cstring>
#include <format>
#include <limits>

#include "tds_client/tds/codec/bytes.hpp"
#include "tds_client/tds/codec/encoding.hpp"

namespace quorvel::tds {
namespace {

// Total-length markers of the chunked form used by (max) columns: this one says the length is not
// given up front and chunks follow, the next one says the value is null and nothing follows.
constexpr std::uint64_t kPlpUnknownLength = 0xFFFFFFFFFFFFFFFEull;
constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
// Column lengths below this are bounded and use a 16-bit length prefix; this value or more selects
// the chunked (max) form. Parameters pass it on purpose to choose that form.
constexpr std::uint64_t kMaxLen = 0xFFFF;

using Result = std::expected<void, TdsError>;

std::unexpected<TdsError> single_chunk_limit(std::size_t n) {
  return std::unexpected(TdsError::bulk_input(std::format("value of {} bytes exceeds the single-chunk limit of a (max) column", n)));
}

// Text behind a one-byte length that counts UTF-16 units, not bytes: "id" becomes 02 69 00 64 00.
// The count is known only after conversion, so a zero is written first and patched by index, since
// a pointer would not survive the vector growing.
void put_b_varchar(Bytes& out, std::string_view s) {
  const std::size_t at = out.size();
  put_u8(out, 0);
  const std::size_t units = put_utf16le(out, s);
  out[at] = static_cast<std::uint8_t>(units);
}

// The first three GUID groups go out little-endian and the last eight bytes unchanged: 00 11 22 33
// 44 55 66 77 at the front is sent as 33 22 11 00 55 44 77 66.
void put_guid(Bytes& out, const Guid& g) {
  static constexpr std::size_t order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
  for (auto i : order) out.push_back(g[i]);
  out.insert(out.end(), g.begin() + 8, g.end());
}

// memcpy takes the bit pattern without breaking aliasing rules, and the integer writer then fixes
// the byte order whatever the host uses: 1.0f is sent as 00 00 80 3F.
void put_f32(Bytes& out, float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  put_u32_le(out, b);
}
void put_f64(Bytes& out, double f) {
  std::uint64_t b;
  std::memcpy(&b, &f, 8);
  put_u64_le(out, b);
}

// Length byte, sign byte, magnitude.
void put_decimal(Bytes& out, const Numeric& n) {
  // The length counts the sign byte too, which is why the loop below writes len - 1 magnitude
  // bytes. With a length of 5, the value -5 becomes 05 00 05 00 00 00.
  const std::uint8_t len = numeric_byte_length(numeric_precision(n));
  put_u8(out, len);
  put_u8(out, n.value < 0 ? 0 : 1);
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest 128-bit value,
  // whose signed negation would overflow.
  uint128 mag = n.value < 0 ? uint128(0) - static_cast<uint128>(n.value) : static_cast<uint128>(n.value);
  for (int i = 0; i < len - 1; ++i) {
    out.push_back(static_cast<std::uint8_t>(mag));
    mag >>= 8;
  }
}

// UTF-16 text for NVarchar/NChar columns.
Result put_nvarchar(Bytes& out, const std::optional<std::string>& s, std::uint64_t len) {
  // Bounded form: a 16-bit byte count, then the text. A null is the count 0xFFFF alone, while an
  // empty string is the count 0, so the two stay distinct.
  if (len < kMaxLen) {
    if (!s) {
      put_u16_le(out, 0xFFFF);
      return {};
    }
    const std::size_t at = out.size();
    put_u16_le(out, 0);
    bool valid = true;
    // Conversion appends straight to out and reports malformed UTF-8 through the flag; the
    // half-written text is left there when this fails.
    put_utf16le(out, *s, &valid);
    if (!valid) return std::unexpected(TdsError::utf8());
    const std::size_t bytes = out.size() - at - 2;
    // The limit is in encoded bytes, so "abc" needs a column length of 6. As len is below 0xFFFF
    // here, passing this check also means the count fits 16 bits and cannot be mistaken for the
    // null marker.
    if (bytes > len) return std::unexpected(TdsError::bulk_input(std::format("Encoded string length {} exceed column limit {}", bytes, len)));
    set_u16_le(out, at, static_cast<std::uint16_t>(bytes));
    return {};
  }
  if (!s) {
    put_u64_le(out, kPlpNull);
    return {};
  }
  // Chunked form with the whole text in one chunk. For "ab" that is the unknown-length marker,
  // then 04 00 00 00, 61 00 62 00, and a closing 00 00 00 00.
  put_u64_le(out, kPlpUnknownLength);
  const std::size_t at = out.size();
  put_u32_le(out, 0);
  bool valid = true;
  put_utf16le(out, *s, &valid);
  if (!valid) return std::unexpected(TdsError::utf8());
  const std::size_t bytes = out.size() - at - 4;
  if (bytes > 0xFFFFFFFFull) return single_chunk_limit(bytes);
  set_u32_le(out, at, static_cast<std::uint32_t>(bytes));
  // A zero chunk length ends the value. For an empty string the patched length above is already
  // that zero, and a second one would be read as the start of the next value.
  if (bytes > 0) put_u32_le(out, 0);
  return {};
}

// Byte payload of a bounded (u16 length) or (max) column.
Result put_sized_bytes(Bytes& out, ByteSpan b, std::uint64_t len) {
  // The bounded branch does not compare the size with len; callers must have done so before the
  // size is narrowed to 16 bits. put_varchar, the binary bulk case and the binary parameter case
  // each do.
  if (len < kMaxLen) {
    put_u16_le(out, static_cast<std::uint16_t>(b.size()));
    put_bytes(out, b);
    return {};
  }
  if (b.size() > 0xFFFFFFFFull) return single_chunk_limit(b.size());
  put_u64_le(out, kPlpUnknownLength);
  put_u32_le(out, static_cast<std::uint32_t>(b.size()));
  put_bytes(out, b);
  // As with text, an empty value's own zero chunk length already serves as the terminator.
  if (!b.empty()) put_u32_le(out, 0);
  return {};
}

// The null form must follow the same bounded or (max) choice as the data form, because the reader
// picks the prefix width, 2 or 8 bytes, from the column type alone.
void put_null_sized(Bytes& out, std::uint64_t len) {
  if (len < kMaxLen) {
    put_u16_le(out, 0xFFFF);
  } else {
    put_u64_le(out, kPlpNull);
  }
}

// Text for single-byte or multi-byte code page columns. Null is handled before the collation is
// looked at, so a null needs none; a present value without one is an error because its code page
// would be unknown.
Result put_varchar(Bytes& out, const std::optional<std::string>& s, const VarLenContext& ctx) {
  if (!s) {
    put_null_sized(out, ctx.len);
    return {};
  }
  if (!ctx.collation) return std::unexpected(TdsError::encoding("character column without collation"));
  auto enc = collation_encoding(*ctx.collation);
  if (!enc) return std::unexpected(enc.error());
  // The text is encoded aside first because its size depends on the code page, and the column
  // limit applies to the encoded bytes rather than to the UTF-8 input. A failure here leaves out
  // untouched.
  Bytes tmp;
  auto r = encode_text(*enc, *s, tmp);
  if (!r) return r;
  if (ctx.len < kMaxLen && tmp.size() > ctx.len) {
    return std::unexpected(TdsError::bulk_input(std::format("Encoded string length {} exceed column limit {}", tmp.size(), ctx.len)));
  }
  return put_sized_bytes(out, tmp, ctx.len);
}

// Value against its column's type information (a bulk row).
Result encode_bulk_value(const ColumnData& value, Bytes& out, const TypeInfo& ty) {
  // Used for a value of the wrong kind and also for a null in a fixed column. Nulls keep their
  // kind, so a null I32 offered to an NVarchar column is refused as well.
  const auto mismatch = [&]() -> Result {
    return std::unexpected(TdsError::bulk_input(
        std::format("invalid data type, expecting Some({}) but found {}", debug_text(ty), value.debug())));
  };
  const auto* fixed = ty.as_fixed();
  const auto* sized = ty.as_sized();
  const auto sized_is = [&](VarLenType t) { return sized && sized->ctx.type == t; };
  const auto fixed_is = [&](FixedLenType t) { return fixed && fixed->type == t; };

  // Integers, floats and bits share one shape: fixed (present only) or sized with a width byte.
  const auto scalar = [&](const auto& opt, FixedLenType ft, VarLenType vt, std::uint8_t width, auto&& write) -> Result {
    if (fixed_is(ft)) {
      // A fixed column has no length byte and so no way to say null; writing nothing would shift
      // the rest of the row.
      if (!opt) return mismatch();
      write(*opt);
      return {};
    }
    // Width 0 stands for null here. Otherwise the width byte must equal the number of bytes the
    // writer appends, so an I16 of 5 gives 02 05 00. Keep the width and the lambda in step when
    // adding a case.
    if (sized_is(vt)) {
      if (!opt) {
        put_u8(out, 0);
        return {};
      }
      put_u8(out, width);
      write(*opt);
      return {};
    }
    return mismatch();
  };

  switch (value.kind()) {
    case ColumnKind::U8:
      return scalar(value.get<ColumnKind::U8>(), FixedLenType::Int1, VarLenType::Intn, 1, [&](std::uint8_t v) { put_u8(out, v); });
    case ColumnKind::I16:
      return scalar(value.get<ColumnKind::I16>(), FixedLenType::Int2, VarLenType::Intn, 2,
                    [&](std::int16_t v) { put_u16_le(out, static_cast<std::uint16_t>(v)); });
    case ColumnKind::I32:
      return scalar(value.get<ColumnKind::I32>(), FixedLenType::Int4, VarLenType::Intn, 4,
                    [&](std::int32_t v) { put_u32_le(out, static_cast<std::uint32_t>(v)); });
    case ColumnKind::I64:
      return scalar(value.get<ColumnKind::I64>(), FixedLenType::Int8, VarLenType::Intn, 8,
                    [&](std::int64_t v) { put_u64_le(out, static_cast<std::uint64_t>(v)); });
    case ColumnKind::F32:
      return scalar(value.get<ColumnKind::F32>(), FixedLenType::Float4, VarLenType::Floatn, 4, [&](float v) { put_f32(out, v); });
    case ColumnKind::F64:
      return scalar(value.get<ColumnKind::F64>(), FixedLenType::Float8, VarLenType::Floatn, 8, [&](double v) { put_f64(out, v); });
    case ColumnKind::Bit:
      return scalar(value.get<ColumnKind::Bit>(), FixedLenType::Bit, VarLenType::Bitn, 1, [&](bool v) { put_u8(out, v ? 1 : 0); });
    // The width of 8 relies on encode_datetime appending exactly that many bytes; the small form
    // below relies on 4 in the same way.
    case ColumnKind::DateTime:
      return scalar(value.get<ColumnKind::DateTime>(), FixedLenType::Datetime, VarLenType::Datetimen, 8,
                    [&](const DateTime& v) { encode_datetime(v, out); });
    case ColumnKind::SmallDateTime:
      return scalar(value.get<ColumnKind::SmallDateTime>(), FixedLenType::Datetime4, VarLenType::Datetimen, 4,
                    [&](const SmallDateTime& v) { encode_smalldatetime(v, out); });
    case ColumnKind::String: {
      const auto& s = value.get<ColumnKind::String>();
      if (sized_is(VarLenType::NVarchar) || sized_is(VarLenType::NChar)) return put_nvarchar(out, s, sized->ctx.len);
      if (sized_is(VarLenType::BigVarChar) || sized_is(VarLenType::BigChar)) return put_varchar(out, s, sized->ctx);
      return mismatch();
    }
    case ColumnKind::Guid: {
      if (!sized_is(VarLenType::Guid)) return mismatch();
      const auto& g = value.get<ColumnKind::Guid>();
      if (!g) {
        put_u8(out, 0);
        return {};
      }
      put_u8(out, 16);
      put_guid(out, *g);
      return {};
    }
    case ColumnKind::Binary: {
      if (!sized_is(VarLenType::BigVarBin) && !sized_is(VarLenType::BigBinary)) return mismatch();
      const auto& b = value.get<ColumnKind::Binary>();
      if (!b) {
        put_null_sized(out, sized->ctx.len);
        return {};
      }
      // Only bounded columns have a limit to check. This is also what put_sized_bytes needs before
      // it narrows the size to 16 bits.
      if (sized->ctx.len < kMaxLen && b->size() > sized->ctx.len) {
        return std::unexpected(TdsError::bulk_input(std::format("Binary length {} exceed column limit {}", b->size(), sized->ctx.len)));
      }
      return put_sized_bytes(out, *b, sized->ctx.len);
    }
    case ColumnKind::Numeric: {
      const auto* p = ty.as_precision();
      if (!p || (p->ty != VarLenType::Decimaln && p->ty != VarLenType::Numericn)) return mismatch();
      const auto& n = value.get<ColumnKind::Numeric>();
      if (!n) {
        put_u8(out, 0);
        return {};
      }
      // A row carries only the magnitude, and the reader applies the column's scale. 1.50 held as
      // 150 at scale 2 would turn into 0.150 in a column of scale 3, so a difference is refused.
      if (n->scale != p->scale) {
        return std::unexpected(TdsError::bulk_input(
            std::format("decimal value of scale {} does not match column scale {}", n->scale, p->scale)));
      }
      put_decimal(out, *n);
      return {};
    }
    case ColumnKind::Xml: {
      if (!ty.as_xml()) return mismatch();
      const auto& x = value.get<ColumnKind::Xml>();
      // XML has no bounded form, so its null is the 8-byte marker whatever the column's length.
      if (!x) {
        put_u64_le(out, kPlpNull);
        return {};
      }
      encode_xml_data(*x, out);
      return {};
    }
    case ColumnKind::Date: {
      if (!sized_is(VarLenType::Daten)) return mismatch();
      const auto& d = value.get<ColumnKind::Date>();
      if (!d) {
        put_u8(out, 0);
        return {};
      }
      // Three bytes hold day counts up to 16777215. A larger count goes to encode_date before the
      // width byte is written, so its result is returned with no stray width in out.
      if (d->days >= (1u << 24)) return encode_date(*d, out);
      put_u8(out, 3);
      return encode_date(*d, out);
    }
    // Temporal values with a time part are written at the column's scale.
    case ColumnKind::Time:
    case ColumnKind::DateTime2:
    case ColumnKind::DateTimeOffset: {
      const VarLenType want = value.kind() == ColumnKind::Time        ? VarLenType::Timen
                              : value.kind() == ColumnKind::DateTime2 ? VarLenType::Datetime2
                                                                      : VarLenType::DatetimeOffsetn;
      if (!sized_is(want)) return mismatch();
      // Checked for the three kinds at once, which is what allows the optionals below to be
      // dereferenced.
      if (value.is_null()) {
        put_u8(out, 0);
        return {};
      }
      // Both scales must be real time scales: the message names the offending one as given, and a
      // value of an invalid scale is refused rather than rescaled into a silently wrong time.
      if (sized->ctx.len > 7) {
        // For time types the length field holds the scale. It is tested before the cast to 8 bits,
        // since 263 would otherwise narrow to 7 and pass.
        return std::unexpected(TdsError::protocol(std::format("timen: invalid scale {}", sized->ctx.len)));
      }
      const auto scale = static_cast<std::uint8_t>(sized->ctx.len);
      const std::uint8_t own_scale = value.kind() == ColumnKind::Time        ? value.get<ColumnKind::Time>()->scale
                                     : value.kind() == ColumnKind::DateTime2 ? value.get<ColumnKind::DateTime2>()->time.scale
                                                                             : value.get<ColumnKind::DateTimeOffset>()->datetime2.time.scale;
      if (auto own = time_byte_length(own_scale); !own) return std::unexpected(own.error());
      auto tlen = time_byte_length(scale);
      if (!tlen) return std::unexpected(tlen.error());
      // The value is built aside so that the width byte, which comes first, is written only once
      // encoding has succeeded.
      Bytes body;
      Result r;
      std::uint8_t extra = 0;
      if (value.kind() == ColumnKind::Time) {
        r = encode_time_increments(time_at_scale(*value.get<ColumnKind::Time>(), scale), body);
      } else if (value.kind() == ColumnKind::DateTime2) {
        auto v = *value.get<ColumnKind::DateTime2>();
        // Only the time part is rescaled, on a copy; the date, and below also the offset, pass
        // through unchanged.
        v.time = time_at_scale(v.time, scale);
        r = encode_datetime2(v, body);
        extra = 3;
      } else {
        auto v = *value.get<ColumnKind::DateTimeOffset>();
        v.datetime2.time = time_at_scale(v.datetime2.time, scale);
        r = encode_datetimeoffset(v, body);
        extra = 5;
      }
      if (!r) return r;
      // Width is the time bytes plus 3 for a date, or plus 5 for a date and a 2-byte offset. At
      // scale 7 the time takes 5 bytes, giving 5, 8 and 10 for the three kinds.
      put_u8(out, static_cast<std::uint8_t>(*tlen + extra));
      put_bytes(out, body);
      return {};
    }
  }
  return mismatch();
}

// Inline type description and value (an RPC parameter).
Result encode_param_value(const ColumnData& value, Bytes& out) {
  // A null is sent as this one type byte with no length or value, so its kind is not passed on.
  // Returning here is what makes the unchecked dereferences in the cases below valid.
  if (value.is_null()) {
    put_u8(out, 0x1F);
    return {};
  }
  switch (value.kind()) {
    // The three-byte prefix is type, declared width and actual width, the last two being equal for
    // a present value. An I32 of 5 is 26 04 04 05 00 00 00.
    case ColumnKind::U8: put_bytes(out, std::array<std::uint8_t, 3>{0x26, 1, 1}); put_u8(out, *value.get<ColumnKind::U8>()); return {};
    case ColumnKind::I16:
      put_bytes(out, std::array<std::uint8_t, 3>{0x26, 2, 2});
      put_u16_le(out, static_cast<std::uint16_t>(*value.get<ColumnKind::I16>()));
      return {};
    case ColumnKind::I32:
      put_bytes(out, std::array<std::uint8_t, 3>{0x26, 4, 4});
      put_u32_le(out, static_cast<std::uint32_t>(*value.get<ColumnKind::I32>()));
      return {};
    case ColumnKind::I64:
      put_bytes(out, std::array<std::uint8_t, 3>{0x26, 8, 8});
      put_u64_le(out, static_cast<std::uint64_t>(*value.get<ColumnKind::I64>()));
      return {};
    case ColumnKind::F32: put_bytes(out, std::array<std::uint8_t, 3>{0x6D, 4, 4}); put_f32(out, *value.get<ColumnKind::F32>()); return {};
    case ColumnKind::F64: put_bytes(out, std::array<std::uint8_t, 3>{0x6D, 8, 8}); put_f64(out, *value.get<ColumnKind::F64>()); return {};
    case ColumnKind::Bit:
      put_bytes(out, std::array<std::uint8_t, 3>{0x68, 1, 1});
      put_u8(out, *value.get<ColumnKind::Bit>() ? 1 : 0);
      return {};
    case ColumnKind::String: {
      const auto& s = *value.get<ColumnKind::String>();
      // The test is on UTF-8 bytes, and each of those yields at most one UTF-16 unit, so 4000 of
      // them never exceed 8000 encoded bytes. Text above the threshold takes the (max) form even
      // if its encoding would have fitted.
      if (s.size() <= 4000) {
        // Type, then the length 8000 as 40 1F, then five zero bytes where the collation goes. The
        // declared length must agree with the one passed to put_nvarchar, which picks the prefix
        // form from it.
        put_bytes(out, std::array<std::uint8_t, 8>{0xE7, 0x40, 0x1F, 0, 0, 0, 0, 0});
        return put_nvarchar(out, s, 8000);
      }
      // A declared length of 0xFFFF announces the chunked form, matching the kMaxLen passed on the
      // next line.
      put_bytes(out, std::array<std::uint8_t, 8>{0xE7, 0xFF, 0xFF, 0, 0, 0, 0, 0});
      return put_nvarchar(out, s, kMaxLen);
    }
    case ColumnKind::Guid:
      put_bytes(out, std::array<std::uint8_t, 3>{0x24, 16, 16});
      put_guid(out, *value.get<ColumnKind::Guid>());
      return {};
    case ColumnKind::Binary: {
      const auto& b = *value.get<ColumnKind::Binary>();
      // Binary needs no conversion, so the threshold is the byte limit itself, and there is no
      // collation after the length.
      if (b.size() <= 8000) {
        put_bytes(out, std::array<std::uint8_t, 3>{0xA5, 0x40, 0x1F});
        return put_sized_bytes(out, b, 8000);
      }
      put_bytes(out, std::array<std::uint8_t, 3>{0xA5, 0xFF, 0xFF});
      return put_sized_bytes(out, b, kMaxLen);
    }
    case ColumnKind::Numeric: {
      const auto& n = *value.get<ColumnKind::Numeric>();
      const std::uint8_t precision = numeric_precision(n);
      // Declared length, precision and scale come from the value. put_decimal then writes the
      // actual length, computed the same way, so the two agree.
      put_bytes(out, std::array<std::uint8_t, 4>{0x6C, numeric_byte_length(precision), precision, n.scale});
      put_decimal(out, n);
      return {};
    }
    case ColumnKind::Xml:
      // The zero says that no schema collection follows, as in encode_type_info.
      put_bytes(out, std::array<std::uint8_t, 2>{0xF1, 0x00});
      encode_xml_data(*value.get<ColumnKind::Xml>(), out);
      return {};
    case ColumnKind::DateTime:
      put_bytes(out, std::array<std::uint8_t, 3>{0x6F, 8, 8});
      encode_datetime(*value.get<ColumnKind::DateTime>(), out);
      return {};
    case ColumnKind::SmallDateTime:
      put_bytes(out, std::array<std::uint8_t, 3>{0x6F, 4, 4});
      encode_smalldatetime(*value.get<ColumnKind::SmallDateTime>(), out);
      return {};
    case ColumnKind::Date: {
      // Encoded aside so that a failing date leaves out without a type description that has no
      // value behind it.
      Bytes body;
      auto r = encode_date(*value.get<ColumnKind::Date>(), body);
      if (!r) return r;
      // A date has neither scale nor declared width in its description, so the 3 is already the
      // value's length.
      put_bytes(out, std::array<std::uint8_t, 2>{0x28, 3});
      put_bytes(out, body);
      return {};
    }
    case ColumnKind::Time:
    case ColumnKind::DateTime2:
    case ColumnKind::DateTimeOffset: {
      Bytes body;
      Result r;
      // The starting values describe a plain time; the other two kinds replace the code and add
      // their date and offset bytes. With no column to match, each value is sent at its own scale
      // and nothing is rescaled.
      std::uint8_t code = 0x29, extra = 0, scale = 0;
      if (value.kind() == ColumnKind::Time) {
        const auto& t = *value.get<ColumnKind::Time>();
        scale = t.scale;
        r = encode_time_increments(t, body);
      } else if (value.kind() == ColumnKind::DateTime2) {
        const auto& t = *value.get<ColumnKind::DateTime2>();
        code = 0x2A, extra = 3, scale = t.time.scale;
        r = encode_datetime2(t, body);
      } else {
        const auto& t = *value.get<ColumnKind::DateTimeOffset>();
        code = 0x2B, extra = 5, scale = t.datetime2.time.scale;
        r = encode_datetimeoffset(t, body);
      }
      if (!r) return r;
      put_bytes(out, std::array<std::uint8_t, 3>{code, scale, static_cast<std::uint8_t>(*time_byte_length(scale) + extra)});
      put_bytes(out, body);
      return {};
    }
  }
  return {};
}

}  // namespace

// The type description as it appears inside column metadata. The type byte comes first and decides
// which fields follow, so the branches differ in layout and not just in values.
Result encode_type_info(const TypeInfo& ty, std::vector<std::uint8_t>& out) {
  if (const auto* f = ty.as_fixed()) {
    put_u8(out, static_cast<std::uint8_t>(f->type));
    return {};
  }
  if (const auto* p = ty.as_precision()) {
    put_u8(out, static_cast<std::uint8_t>(p->ty));
    put_u8(out, static_cast<std::uint8_t>(p->size));
    put_u8(out, p->precision);
    put_u8(out, p->scale);
    return {};
  }
  if (const auto* x = ty.as_xml()) {
    put_u8(out, 0xF1);
    if (!x->schema) {
      put_u8(out, 0);
      return {};
    }
    put_u8(out, 1);
    put_b_varchar(out, x->schema->db_name);
    put_b_varchar(out, x->schema->owner);
    // The collection name has a 16-bit unit count, unlike the one-byte counts of the two names
    // before it. The zero is appended first, and the text is converted before set_u16_le runs
    // because it is that call's argument.
    const std::size_t at = out.size();
    put_u16_le(out, 0);
    set_u16_le(out, at, static_cast<std::uint16_t>(put_utf16le(out, x->schema->collection)));
    return {};
  }
  // The fixed, precision and XML forms have returned by now, so the type is taken to be sized
  // without a check. A further form of TypeInfo would need its own branch above.
  const auto& ctx = ty.as_sized()->ctx;
  switch (ctx.type) {
    // Refused before the type byte is written, so out is unchanged on this error.
    case VarLenType::SSVariant:
    case VarLenType::Udt:
      return std::unexpected(TdsError::protocol(std::format("unsupported column type: {}", type_name(ctx.type))));
    default: break;
  }
  put_u8(out, static_cast<std::uint8_t>(ctx.type));
  // The width of the length field depends on the type: none for dates, 16 bits for bounded and
  // (max) strings and binaries, 32 bits for the older large types, 8 bits for the rest. For time
  // types that single byte is the scale.
  switch (ctx.type) {
    case VarLenType::Daten: case VarLenType::Xml: break;
    case VarLenType::BigVarBin: case VarLenType::BigVarChar: case VarLenType::BigBinary: case VarLenType::BigChar:
    case VarLenType::NVarchar: case VarLenType::NChar:
      put_u16_le(out, static_cast<std::uint16_t>(ctx.len));
      break;
    case VarLenType::Image: case VarLenType::Text: case VarLenType::NText:
      put_u32_le(out, static_cast<std::uint32_t>(ctx.len));
      break;
    default: put_u8(out, static_cast<std::uint8_t>(ctx.len)); break;
  }
  // Five bytes, present only when the column has a collation; put_varchar later uses the same
  // collation to encode the row values.
  if (ctx.collation) {
    put_u32_le(out, ctx.collation->info);
    put_u8(out, ctx.collation->sort_id);
  }
  return {};
}

// Four zero bytes, the flags, the type and the name, in that fixed order. The name comes last and
// is not reached if the type is refused.
Result encode_metadata_column(const MetaDataColumn& column, std::vector<std::uint8_t>& out) {
  put_u32_le(out, 0);
  put_u16_le(out, column.base.flags);
  auto r = encode_type_info(column.base.ty, out);
  if (!r) return r;
  put_b_varchar(out, column.col_name);
  return {};
}

// The token tag, a 16-bit column count, then the columns. Rows must later supply their values in
// this same order.
Result encode_col_metadata_token(std::span<const MetaDataColumn> columns, std::vector<std::uint8_t>& out) {
  put_u8(out, 0x81);
  put_u16_le(out, static_cast<std::uint16_t>(columns.size()));
  for (const auto& c : columns) {
    auto r = encode_metadata_column(c, out);
    if (!r) return r;
  }
  return {};
}

// The values follow the tag with no count or separators, so the reader finds each one only by
// walking the column types. That is why the number of values must match exactly and one failing
// value abandons the row.
Result encode_token_row(TokenRow row, std::vector<std::uint8_t>& out, std::span<const MetaDataColumn> columns) {
  put_u8(out, 0xD1);
  if (row.size() != columns.size()) {
    return std::unexpected(
        TdsError::bulk_input(std::format("Expecting {} columns but {} were given", columns.size(), row.size())));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Passing the column's type selects the bulk path, where the value is checked against that
    // type and no description is written.
    auto r = encode_column_data(row.values[i], out, &columns[i].base.ty);
    if (!r) return r;
  }
  return {};
}

Result encode_column_data(const ColumnData& value, std::vector<std::uint8_t>& out, const TypeInfo* ty) {
  if (ty) return encode_bulk_value(value, out, *ty);
  return encode_param_value(value, out);
}

// Fixed size: the tag, two 16-bit fields and a 64-bit row count make 13 bytes. It cannot fail,
// hence no result.
void encode_done_token(const DoneToken& done, std::vector<std::uint8_t>& out) {
  put_u8(out, 0xFD);
  put_u16_le(out, done.status);
  put_u16_le(out, done.cur_cmd);
  put_u64_le(out, done.done_rows);
}

}  // namespace quorvel::tds
