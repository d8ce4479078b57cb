/*
 * Decodes ENVCHANGE tokens, by which the server reports a changed session setting, and names them.
 * The outer reader takes the whole length-prefixed payload first, and a second reader then works
 * inside it. Only the first step can report incomplete; a shortfall inside the payload is an
 * unexpected end of data, since waiting for more bytes would not help. Nothing here touches the
 * connection state: decode_token applies the result to its context.
 */
#include "tds_client/tds/codec/token/env_change.hpp"

#include <format>

#include "tds_client/tds/codec/token/decode.hpp"

namespace quorvel::tds {

std::string_view env_change_type_name(EnvChangeType t) {
  switch (t) {
    case EnvChangeType::Database: return "database";
    case EnvChangeType::Language: return "language";
    case EnvChangeType::CharacterSet: return "character_set";
    case EnvChangeType::PacketSize: return "packet_size";
    case EnvChangeType::UnicodeDataSortingLid: return "unicode_data_sorting_lid";
    case EnvChangeType::UnicodeDataSortingCfl: return "unicode_data_sorting_cfl";
    case EnvChangeType::SqlCollation: return "sql_collation";
    case EnvChangeType::BeginTransaction: return "begin_transaction";
    case EnvChangeType::CommitTransaction: return "commit_transaction";
    case EnvChangeType::RollbackTransaction: return "rollback_transaction";
    case EnvChangeType::EnlistDtcTransaction: return "enlist_dtc_transaction";
    case EnvChangeType::DefectTransaction: return "defect_transaction";
    case EnvChangeType::Rtls: return "rtls";
    case EnvChangeType::PromoteTransaction: return "promote_transaction";
    case EnvChangeType::TransactionManagerAddress: return "transaction_manager_address";
    case EnvChangeType::TransactionEnded: return "transaction_ended";
    case EnvChangeType::ResetConnection: return "reset_connection";
    case EnvChangeType::UserName: return "user_name";
    case EnvChangeType::Routing: return "routing";
  }
  return "?";
}

std::string_view EnvChangeToken::kind_name() const {
  // The numbers are positions in the variant `value`, so reordering its alternatives means
  // renumbering these cases. Ignored is expected to be the one alternative left for the default,
  // because std::get throws on any other.
  switch (value.index()) {
    case 0: return "database";
    case 1: return "packet_size";
    case 2: return "sql_collation";
    case 3: return "begin_transaction";
    case 4: return "commit_transaction";
    case 5: return "rollback_transaction";
    case 6: return "defect_transaction";
    case 7: return "routing";
    case 8: return "change_mirror";
    default: return env_change_type_name(std::get<Ignored>(value).type);
  }
}

namespace {

// Packet sizes outside this range are refused rather than used to cut packets.
constexpr std::uint32_t kMinPacketSize = 512;
constexpr std::uint32_t kMaxPacketSize = 32767;

// Parses plain decimal digits with at most one leading plus. Empty text gives Empty, a lone "+"
// gives InvalidDigit, and "4294967296" gives PosOverflow.
std::expected<std::uint32_t, TdsError> parse_u32(std::string_view s) {
  if (s.empty()) return std::unexpected(TdsError::parse_int(ParseIntKind::Empty));
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(TdsError::parse_int(ParseIntKind::InvalidDigit));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(TdsError::parse_int(ParseIntKind::InvalidDigit));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps `v` within 32 bits before the next multiplication, so the
    // 64-bit accumulator cannot wrap however long the text is.
    if (v > 0xFFFFFFFFull) return std::unexpected(TdsError::parse_int(ParseIntKind::PosOverflow));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Decoded<EnvChangeToken> decode_env_change(Reader& outer) {
  const std::uint16_t len = outer.u16_le();
  // Taking all of the payload at once leaves the outer reader at the next token, even when a case
  // below ignores some or all of its bytes.
  ByteSpan payload = outer.take(len);
  if (!outer) return outer.incomplete();
  // From here the whole payload is consumed; a shortfall inside it is a malformed token.
  Reader r(payload);
  const auto eof = [] { return std::unexpected(DecodeFault{TdsError::io(IoKind::UnexpectedEof, "failed to fill whole buffer")}); };
  const auto fail = [](TdsError e) { return std::unexpected(DecodeFault{std::move(e)}); };
  // Reads text whose one-byte length counts UTF-16 units, hence the doubling: "4096" has length 4
  // and takes 8 bytes.
  const auto short_text = [&]() -> std::expected<std::string, DecodeFault> {
    const std::uint8_t n = r.u8();
    auto b = r.take(std::size_t{n} * 2);
    if (!r) return eof();
    std::string s;
    if (!utf16le_to_utf8(b, s)) return fail(TdsError::utf16());
    return s;
  };

  const std::uint8_t type = r.u8();
  if (!r) return eof();
  // Lets just 1 to 13 and 15 to 20 through to the cast below.
  if (type == 0 || type == 14 || type > 20) return fail(TdsError::protocol(std::format("invalid envchange type {:x}", type)));
  const auto t = static_cast<EnvChangeType>(type);
  switch (t) {
    case EnvChangeType::Database: {
      auto n = short_text();
      if (!n) return std::unexpected(n.error());
      auto o = short_text();
      if (!o) return std::unexpected(o.error());
      return EnvChangeToken{EnvChangeToken::Database{std::move(*n), std::move(*o)}};
    }
    case EnvChangeType::PacketSize: {
      // Both texts are read before either is parsed, so a cut-off payload is reported as such and
      // not as a bad number.
      auto n = short_text();
      if (!n) return std::unexpected(n.error());
      auto o = short_text();
      if (!o) return std::unexpected(o.error());
      auto nv = parse_u32(*n);
      if (!nv) return fail(nv.error());
      auto ov = parse_u32(*o);
      if (!ov) return fail(ov.error());
      // Only the new size has to be in range; the old one merely has to parse.
      if (*nv < kMinPacketSize || *nv > kMaxPacketSize) {
        return fail(TdsError::protocol(std::format("envchange: packet size {} outside {}..{}", *nv, kMinPacketSize, kMaxPacketSize)));
      }
      return EnvChangeToken{EnvChangeToken::PacketSize{*nv, *ov}};
    }
    case EnvChangeType::SqlCollation: {
      // A collation is 5 bytes: a little-endian 32-bit value and one more byte. Any other length
      // gives nullopt, but its bytes are still consumed, so the second value starts in the right
      // place. Shortfalls are checked once after both reads.
      const auto value = [&]() -> std::optional<Collation> {
        const std::uint8_t n = r.u8();
        auto b = r.take(n);
        if (!r || n != 5) return std::nullopt;
        // The top byte is widened to unsigned before the shift, because shifting a promoted int by
        // 24 could reach the sign bit.
        return Collation{static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24)), b[4]};
      };
      auto nv = value();
      auto ov = value();
      if (!r) return eof();
      // The old value is passed first here, whereas Database and PacketSize pass the new one
      // first.
      return EnvChangeToken{EnvChangeToken::SqlCollation{ov, nv}};
    }
    case EnvChangeType::BeginTransaction:
    // Both types give a BeginTransaction, so the result no longer tells which one the server sent.
    case EnvChangeType::EnlistDtcTransaction: {
      const std::uint8_t n = r.u8();
      if (!r) return eof();
      if (n != 8) return fail(TdsError::protocol(std::format("envchange: invalid transaction descriptor length {}", n)));
      const std::uint64_t d = r.u64_le();
      if (!r) return eof();
      return EnvChangeToken{EnvChangeToken::BeginTransaction{d}};
    }
    // These three carry no data in the result, and whatever the payload holds is left unread.
    case EnvChangeType::CommitTransaction: return EnvChangeToken{EnvChangeToken::CommitTransaction{}};
    case EnvChangeType::RollbackTransaction: return EnvChangeToken{EnvChangeToken::RollbackTransaction{}};
    case EnvChangeType::DefectTransaction: return EnvChangeToken{EnvChangeToken::DefectTransaction{}};
    case EnvChangeType::Rtls: {
      auto n = short_text();
      if (!n) return std::unexpected(n.error());
      return EnvChangeToken{EnvChangeToken::ChangeMirror{std::move(*n)}};
    }
    case EnvChangeType::Routing: {
      // Skips the 2-byte length of the routing data and the protocol byte. The host length that
      // follows the port is 16 bits wide, so short_text cannot be used for it.
      r.skip(3);
      const std::uint16_t port = r.u16_le();
      const std::uint16_t n = r.u16_le();
      auto b = r.take(std::size_t{n} * 2);
      if (!r) return eof();
      std::string host;
      if (!utf16le_to_utf8(b, host)) return fail(TdsError::utf16());
      return EnvChangeToken{EnvChangeToken::Routing{std::move(host), port}};
    }
    // The remaining types keep only their type, which is enough for kind_name to report them.
    default: return EnvChangeToken{EnvChangeToken::Ignored{t}};
  }
}

}  // namespace quorvel::tds
