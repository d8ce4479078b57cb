/*
 * Encodes and decodes the PRELOGIN message and settles the encryption level from both sides'
 * settings. A message is a table of 5-byte entries (token, offset, length) closed by 0xFF,
 * followed by the option data the offsets point at. Decoding therefore takes two passes, first the
 * table and then the data, and starts from the result of make(), so an option the payload lacks
 * keeps its value from there. Running past the end at either stage is reported as an unexpected
 * EOF.
 */
#include "tds_client/tds/codec/pre_login.hpp"

#include <charconv>
#include <format>

#include "tds_client/tds/codec/bytes.hpp"

namespace quorvel::tds {

std::string_view encryption_level_name(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Off: return "off";
    case EncryptionLevel::On: return "on";
    case EncryptionLevel::NotSupported: return "not_supported";
    case EncryptionLevel::Required: return "required";
  }
  return "not_supported";
}

// Packs up to six dotted parts into bytes, the first part lowest: "1.2.3" gives 0x00030201 and a
// subbuild of 0; parts five and six land in the subbuild.
ClientVersion client_version_from_text(std::string_view text) {
  std::uint64_t acc = 0;
  std::size_t part = 0;
  std::size_t start = 0;
  while (part < 6) {
    const std::size_t dot = text.find('.', start);
    std::string_view p = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    std::uint64_t v = 0;
    if (!p.empty()) {
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // A part that isn't entirely a number counts as 0 but keeps its place, so "1.x.3" gives
      // 0x00030001.
      if (ec == std::errc{} && ptr == p.data() + p.size()) acc |= v << (8 * part);
    }
    ++part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {static_cast<std::uint32_t>(acc), static_cast<std::uint16_t>(acc >> 32)};
}

PreloginMessage PreloginMessage::make() {
  PreloginMessage m;
  const auto v = client_version_from_text(kClientVersionText);
  m.version = v.version;
  m.subbuild = v.subbuild;
  return m;
}

namespace {
// decode_prelogin() refuses tokens above 7, so a further token needs that bound raised too.
enum : std::uint8_t { kVersion = 0, kEncryption = 1, kInstOpt = 2, kThreadId = 3, kMars = 4, kTraceId = 5, kFedAuth = 6, kNonce = 7 };
}

void encode_prelogin(const PreloginMessage& m, std::vector<std::uint8_t>& out) {
  struct Option {
    std::uint8_t token;
    Bytes data;
  };
  std::vector<Option> options;
  Bytes v;
  put_u32_be(v, m.version);
  put_u16_be(v, m.subbuild);
  options.push_back({kVersion, std::move(v)});
  options.push_back({kEncryption, {static_cast<std::uint8_t>(m.encryption)}});
  Bytes t;
  put_u32_be(t, m.thread_id);
  options.push_back({kThreadId, std::move(t)});
  options.push_back({kMars, {static_cast<std::uint8_t>(m.mars ? 1 : 0)}});
  if (m.fed_auth_required) options.push_back({kFedAuth, {0x01}});

  // Offsets count from the start of the message, and the data begins after the table and its end
  // mark. With four options that is 5 * 4 + 1 = 21: the version takes 21 to 26 and the encryption
  // byte is at 27.
  std::size_t offset = 5 * options.size() + 1;
  for (const auto& o : options) {
    put_u8(out, o.token);
    put_u16_be(out, static_cast<std::uint16_t>(offset));
    put_u16_be(out, static_cast<std::uint16_t>(o.data.size()));
    offset += o.data.size();
  }
  put_u8(out, 0xFF);
  // Must run in the same order as the table, as the offsets were summed in that order.
  for (const auto& o : options) put_bytes(out, o.data);
}

std::expected<PreloginMessage, TdsError> decode_prelogin(std::span<const std::uint8_t> payload) {
  const auto eof = [] { return std::unexpected(TdsError::io(IoKind::UnexpectedEof, "failed to fill whole buffer")); };
  PreloginMessage m = PreloginMessage::make();
  struct Entry {
    std::uint8_t token;
    std::uint16_t offset;
    std::uint16_t length;
  };
  std::vector<Entry> entries;
  std::size_t pos = 0;
  while (true) {
    if (pos >= payload.size()) return eof();
    const std::uint8_t token = payload[pos];
    // The end mark is a single byte, so it is tested before a full 5-byte entry is demanded.
    if (token == 0xFF) break;
    if (payload.size() - pos < 5) return eof();
    if (token > 7) return std::unexpected(TdsError::protocol(std::format("unsupported prelogin token: {}", token)));
    entries.push_back({token, static_cast<std::uint16_t>((payload[pos + 1] << 8) | payload[pos + 2]),
                       static_cast<std::uint16_t>((payload[pos + 3] << 8) | payload[pos + 4])});
    pos += 5;
  }
  for (const auto& e : entries) {
    // An offset equal to the payload size is allowed, which an empty option at the very end needs.
    if (e.offset > payload.size()) return eof();
    Reader r(payload, e.offset);
    switch (e.token) {
      case kVersion:
        m.version = r.u32_be();
        m.subbuild = r.u16_be();
        break;
      case kEncryption: {
        const std::uint8_t level = r.u8();
        if (!r) return eof();
        if (level >= 4) return std::unexpected(TdsError::protocol(std::format("invalid encryption value: {}", level)));
        m.encryption = static_cast<EncryptionLevel>(level);
        break;
      }
      case kInstOpt: {
        // The name is delimited by its zero byte, not by the entry's length; a name without one is
        // an EOF error.
        auto rest = payload.subspan(e.offset);
        std::size_t n = 0;
        while (n < rest.size() && rest[n] != 0) ++n;
        if (n == rest.size()) return eof();
        if (n == 0) {
          m.instance_name.reset();
        } else {
          // Lossy UTF-8: invalid sequences become U+FFFD.
          std::string name;
          Bytes utf16;
          put_utf16le(utf16, std::string_view(reinterpret_cast<const char*>(rest.data()), n));
          utf16le_to_utf8(utf16, name);
          m.instance_name = std::move(name);
        }
        break;
      }
      case kThreadId:
        if (e.length == 0) {
          m.thread_id = 0;
        } else if (e.length == 4) {
          m.thread_id = r.u32_be();
        } else {
          return std::unexpected(TdsError::protocol(std::format("invalid thread id length: {}", e.length)));
        }
        break;
      case kMars: m.mars = r.u8() != 0; break;
      case kFedAuth: m.fed_auth_required = r.u8() != 0; break;
      case kTraceId: {
        auto id = r.take(16);
        const std::uint32_t seq = static_cast<std::uint32_t>(r.uint_le(4));
        if (!r) return eof();
        TraceId tid;
        // Reverses the first four bytes and swaps the next two pairs: 00 01 02 03 04 05 06 07
        // becomes 03 02 01 00 05 04 07 06. The last eight bytes keep their order.
        static constexpr int order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
        for (int i = 0; i < 8; ++i) tid.activity_id[static_cast<std::size_t>(i)] = id[static_cast<std::size_t>(order[i])];
        for (std::size_t i = 8; i < 16; ++i) tid.activity_id[i] = id[i];
        tid.sequence = seq;
        m.trace_id = tid;
        break;
      }
      case kNonce: {
        auto n = r.take(32);
        if (!r) return eof();
        std::array<std::uint8_t, 32> nonce{};
        std::copy(n.begin(), n.end(), nonce.begin());
        m.nonce = nonce;
        break;
      }
      default: break;
    }
    // Covers the cases that read without checking r themselves, such as version and MARS.
    if (!r) return eof();
  }
  return m;
}

std::expected<EncryptionLevel, TdsError> negotiate_encryption(const PreloginMessage& server, EncryptionLevel client) {
  using E = EncryptionLevel;
  const E s = server.encryption;
  // Off against Off stays Off, while Off against On or Required rises to On. Only a client that
  // asks for On can get an error, when the server answers Off or NotSupported.
  switch (client) {
    // Either side without encryption support and the other off: no TLS at all (MS-TDS table).
    case E::Off:
      if (s == E::Off) return E::Off;
      return s == E::NotSupported ? E::NotSupported : E::On;
    case E::On:
      if (s == E::On || s == E::Required) return E::On;
      return std::unexpected(TdsError::protocol("Server does not allow the requested encryption level."));
    case E::NotSupported: return (s == E::NotSupported || s == E::Off) ? E::NotSupported : E::On;
    case E::Required: return E::On;
  }
  return E::On;
}

}  // namespace quorvel::tds
