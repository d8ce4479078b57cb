/*
 * Decodes one server token from the front of a byte span, using its leading type byte to choose a
 * decoder. The decoders share one Reader, and its final position becomes the consumed count.
 * Running out of bytes is reported as incomplete, so the caller can retry from the same start with
 * more data, while malformed content is a protocol error. Tokens depend on earlier ones through
 * the context: row tokens need the last column metadata, and the protocol version decides some
 * field widths. The context is written only after a token's own decoder has succeeded.
 */
#include "tds_client/tds/codec/token/decode.hpp"

#include <format>

#include "tds_client/tds/codec/column_data/decode.hpp"
#include "tds_client/tds/codec/token/telemetry.hpp"

namespace quorvel::tds {
namespace {

constexpr std::uint32_t kTds72 = 0x72090002;

std::unexpected<DecodeFault> protocol(const Reader& r, std::string text) { return r.fail(TdsError::protocol(std::move(text))); }

// Versions are matched as whole values. One that is not listed gives nullopt, which login_ack
// turns into a protocol error.
std::optional<FeatureLevel> feature_level_from(std::uint32_t v) {
  switch (v) {
    case 0x70000000: case 0x71000000: case 0x71000001: case 0x72090002: case 0x730A0003: case 0x730B0003:
    case 0x74000004:
      return static_cast<FeatureLevel>(v);
    default: return std::nullopt;
  }
}

// ERROR and INFO share one layout; INFO always carries a 4-byte line.
template <class T>
Decoded<T> message_token(Reader& r, bool four_byte_line) {
  // The token's leading 16-bit length is read and dropped, since the strings carry their own
  // lengths and those drive the parse.
  T t;
  (void)r.u16_le();
  t.code = r.u32_le();
  t.state = r.u8();
  t.class_ = r.u8();
  QV_TDS_TRY(message, r.us_varchar());
  QV_TDS_TRY(server, r.b_varchar());
  QV_TDS_TRY(procedure, r.b_varchar());
  t.message = std::move(message);
  t.server = std::move(server);
  t.procedure = std::move(procedure);
  // The line number is the last field and its width depends on the caller, so a wrong choice would
  // shift the start of the next token by two bytes.
  t.line = four_byte_line ? r.u32_le() : r.u16_le();
  if (!r) return r.incomplete();
  return t;
}

Decoded<std::shared_ptr<const ColMetaDataToken>> col_metadata(Reader& r) {
  const std::uint16_t count = r.u16_le();
  if (!r) return r.incomplete();
  auto token = std::make_shared<ColMetaDataToken>();
  // 0xFFFF means that no metadata follows. The result is then an empty column list rather than a
  // null pointer.
  if (count != 0xFFFF) {
    // The count comes from the wire, so the reservation is capped by what the remaining bytes
    // could hold. A column takes at least 8 bytes: 4 user type, 2 flags, 1 type and 1 name length.
    // With 80 bytes left, at most 10 entries are reserved, whatever the count says.
    token->columns.reserve(std::min<std::size_t>(count, r.remaining() / 8));
    for (std::uint16_t i = 0; i < count; ++i) {
      QV_TDS_TRY(base, decode_column_base_metadata(r));
      QV_TDS_TRY(name, r.b_varchar());
      token->columns.push_back(MetaDataColumn{std::move(base), std::move(name)});
    }
  }
  return std::shared_ptr<const ColMetaDataToken>(std::move(token));
}

Decoded<DoneToken> done(Reader& r, std::uint32_t tds_version) {
  DoneToken d;
  d.status = r.u16_le();
  if (!r) return r.incomplete();
  // The mask is the complement of the bits named in done_status: together they make 0x01B7, and
  // 0xFFFF - 0x01B7 = 0xFE48. A new status bit has to be taken out of this mask too.
  if (d.status & 0xFE48) return protocol(r, "done(variant): invalid status");
  d.cur_cmd = r.u16_le();
  // The row count is 8 bytes from kTds72 on and 4 before, so the context's version must match the
  // one the server is using.
  d.done_rows = tds_version >= kTds72 ? r.u64_le() : r.u32_le();
  if (!r) return r.incomplete();
  return d;
}

Decoded<TokenRow> row(Reader& r, const std::shared_ptr<const ColMetaDataToken>& meta, bool nbc) {
  // Values in a row carry no type information, so nothing can be decoded until a COLMETADATA token
  // has been seen.
  if (!meta) return protocol(r, "row token without column metadata");
  const auto& cols = meta->columns;
  TokenRow row = TokenRow::with_capacity(cols.size());
  ByteSpan bitmap;
  if (nbc) {
    // One bit per column, rounded up to whole bytes: 9 columns need (9 + 7) / 8 = 2 bytes.
    bitmap = r.take((cols.size() + 7) / 8);
    if (!r) return r.incomplete();
  }
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Bits run from the lowest upwards, so column index 9 is bit 1 of byte 1. A set bit means
    // NULL, and that column has no bytes in the stream; reading a value for it would misalign the
    // rest of the row.
    if (nbc && (bitmap[i / 8] >> (i % 8)) & 1) {
      auto null = column_null_value(cols[i].base.ty);
      if (!null) return r.fail(null.error());
      row.push(std::move(*null));
      continue;
    }
    QV_TDS_TRY(v, decode_column_data(r, cols[i].base.ty));
    row.push(std::move(v));
  }
  return row;
}

Decoded<ReturnValueToken> return_value(Reader& r) {
  ReturnValueToken t;
  t.param_ordinal = r.u16_le();
  QV_TDS_TRY(name, r.b_varchar());
  t.param_name = std::move(name);
  const std::uint8_t status = r.u8();
  if (!r) return r.incomplete();
  // Status 1 marks an output parameter and 2 the result of a user-defined function.
  if (status != 1 && status != 2) return protocol(r, "ReturnValue: invalid status");
  t.udf = status == 2;
  // The value brings its own type, so this token does not depend on the context's column metadata.
  QV_TDS_TRY(meta, decode_column_base_metadata(r));
  t.meta = std::move(meta);
  QV_TDS_TRY(value, decode_column_data(r, t.meta.ty));
  t.value = std::move(value);
  return t;
}

Decoded<LoginAckToken> login_ack(Reader& r) {
  LoginAckToken t;
  (void)r.u16_le();
  t.interface = r.u8();
  // The version is read big-endian, unlike the other integers here, to line up with the constants
  // in feature_level_from.
  const std::uint32_t version = r.u32_be();
  if (!r) return r.incomplete();
  auto level = feature_level_from(version);
  if (!level) return protocol(r, "Login ACK: Invalid TDS version");
  t.tds_version = *level;
  QV_TDS_TRY(prog, r.b_varchar());
  t.prog_name = std::move(prog);
  t.version = r.u32_le();
  if (!r) return r.incomplete();
  return t;
}

Decoded<FeatureExtAckToken> feature_ext_ack(Reader& r) {
  FeatureExtAckToken t;
  // The list has no count and ends at the id 0xFF. A buffer that stops before the terminator is
  // incomplete, even if the features so far were whole.
  while (true) {
    const std::uint8_t id = r.u8();
    if (!r) return r.incomplete();
    if (id == 0xFF) break;
    if (id != 0x02) return protocol(r, std::format("FeatureExtAck: unsupported feature id {}", id));
    const std::uint32_t len = r.u32_le();
    if (!r) return r.incomplete();
    FedAuthAck ack;
    // The acknowledgement either holds a 32-byte nonce or is empty, in which case the nonce stays
    // unset.
    if (len == 32) {
      auto n = r.take(32);
      if (!r) return r.incomplete();
      std::array<std::uint8_t, 32> nonce{};
      std::copy(n.begin(), n.end(), nonce.begin());
      ack.nonce = nonce;
    } else if (len != 0) {
      return protocol(r, std::format("FeatureExtAck: unsupported FEDAUTH data length {}", len));
    }
    t.features.push_back(ack);
  }
  return t;
}

}  // namespace

// Reads the part shared by result columns and return values: a user type that is dropped, the
// flags and the type. The caller reads any column name afterwards.
Decoded<ColumnBaseMetaData> decode_column_base_metadata(Reader& r) {
  (void)r.u32_le();
  const std::uint16_t flags = r.u16_le();
  if (!r) return r.incomplete();
  // Refuses the bits 0x0004, 0x0040, 0x0100 and 0x0200; the other bits are kept as received.
  if (flags & 0x0344) return protocol(r, "column metadata: invalid flags");
  QV_TDS_TRY(ty, decode_type_info(r));
  if (const auto* s = ty.as_sized()) {
    const auto t = s->ctx.type;
    // These types are followed by a table name in counted parts. The parts are read only to move
    // past them, as the column name would otherwise be taken from the wrong bytes.
    if (t == VarLenType::Image || t == VarLenType::Text || t == VarLenType::NText) {
      const std::uint8_t parts = r.u8();
      for (std::uint8_t i = 0; i < parts; ++i) {
        QV_TDS_TRY(part, r.us_varchar());
        (void)part;
      }
      if (!r) return r.incomplete();
    }
  }
  return ColumnBaseMetaData{flags, std::move(ty)};
}

Decoded<DecodedToken> decode_token(ByteSpan bytes, TokenContext& ctx) {
  Reader r(bytes);
  const std::uint8_t type = r.u8();
  if (!r) return r.incomplete();
  // The position is taken when the token is wrapped, so this must be called only after its last
  // byte has been read.
  const auto ok = [&](ReceivedToken t) -> Decoded<DecodedToken> { return DecodedToken{std::move(t), r.pos()}; };
  switch (type) {
    case 0x79: {
      const std::uint32_t status = r.u32_le();
      if (!r) return r.incomplete();
      telemetry::return_status();
      return ok({ReceivedToken::ReturnStatus{status}});
    }
    case 0x81: {
      QV_TDS_TRY(meta, col_metadata(r));
      telemetry::col_metadata(meta->columns.size());
      // The context takes its own reference before `meta` is moved into the token, so both share
      // one metadata object. Swapping the two steps would leave the context with a null pointer.
      ctx.last_meta = meta;
      return ok({std::move(meta)});
    }
    case 0xA9: {
      const std::uint16_t len = r.u16_le();
      OrderToken t;
      auto b = r.take(len);
      if (!r) return r.incomplete();
      // Each index is two bytes, low byte first, so 03 00 gives 3. The i + 1 bound keeps the
      // second byte inside the span when the length is odd.
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) t.column_indexes.push_back(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8)));
      telemetry::order(t.column_indexes.size());
      return ok({std::move(t)});
    }
    case 0xAA: {
      QV_TDS_TRY(e, message_token<TokenError>(r, ctx.tds_version >= kTds72));
      telemetry::error(e);
      return ok({std::move(e)});
    }
    case 0xAB: {
      QV_TDS_TRY(i, message_token<InfoToken>(r, true));
      telemetry::info(i);
      return ok({std::move(i)});
    }
    case 0xAC: {
      QV_TDS_TRY(rv, return_value(r));
      telemetry::return_value(rv.udf);
      return ok({std::move(rv)});
    }
    case 0xAD: {
      QV_TDS_TRY(ack, login_ack(r));
      telemetry::login_ack(ack);
      return ok({std::move(ack)});
    }
    case 0xAE: {
      QV_TDS_TRY(ack, feature_ext_ack(r));
      telemetry::feature_ext_ack(ack);
      return ok({std::move(ack)});
    }
    case 0xD1:
    case 0xD2: {
      const bool nbc = type == 0xD2;
      QV_TDS_TRY(rw, row(r, ctx.last_meta, nbc));
      telemetry::row(nbc ? telemetry::RowKind::NbcRow : telemetry::RowKind::Row, rw.size());
      return ok({std::move(rw)});
    }
    case 0xE3: {
      QV_TDS_TRY(env, decode_env_change(r));
      // The new size was range-checked in decode_env_change, so it can be stored directly.
      if (const auto* p = env.get_if<EnvChangeToken::PacketSize>()) ctx.packet_size = p->new_;
      // Enlisting in a distributed transaction also arrives as BeginTransaction and so sets the
      // descriptor as well.
      if (const auto* b = env.get_if<EnvChangeToken::BeginTransaction>()) ctx.transaction_descriptor = b->descriptor;
      if (env.get_if<EnvChangeToken::CommitTransaction>() || env.get_if<EnvChangeToken::RollbackTransaction>() ||
          env.get_if<EnvChangeToken::DefectTransaction>()) {
        // Zero is also the descriptor a fresh context starts with, so the end of a transaction
        // restores that state.
        ctx.transaction_descriptor = 0;
      }
      telemetry::env_change(env);
      return ok({std::move(env)});
    }
    case 0xED: {
      const std::uint16_t len = r.u16_le();
      auto b = r.take(len);
      if (!r) return r.incomplete();
      telemetry::sspi();
      return ok({SspiToken{Bytes(b.begin(), b.end())}});
    }
    case 0xFD: {
      QV_TDS_TRY(d, done(r, ctx.tds_version));
      telemetry::done(telemetry::DoneKind::Done, d);
      return ok({ReceivedToken::Done{d}});
    }
    case 0xFE: {
      QV_TDS_TRY(d, done(r, ctx.tds_version));
      telemetry::done(telemetry::DoneKind::DoneProc, d);
      return ok({ReceivedToken::DoneProc{d}});
    }
    case 0xFF: {
      QV_TDS_TRY(d, done(r, ctx.tds_version));
      telemetry::done(telemetry::DoneKind::DoneInProc, d);
      return ok({ReceivedToken::DoneInProc{d}});
    }
    case 0xA5: return protocol(r, "unsupported token type ColInfo");
    default: return protocol(r, std::format("invalid token type {:x}", type));
  }
}

}  // namespace quorvel::tds
