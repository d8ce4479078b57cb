/*
 * Converts column text between UTF-8 and the server's code pages through iconv, failing instead of
 * substituting characters. Both directions split the input into runs: a run goes through convert()
 * as a whole, while C1 bytes that iconv refuses for a Windows single-byte page are copied around
 * it. The converters and the masks of such bytes live in thread-local state, filled on first use.
 * A converter is fetched again through get() before each run, because that call also resets it.
 */
#include "tds_client/tds/codec/encoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace quorvel::tds {
namespace {

const char* iconv_name(TextEncoding e) {
  switch (e) {
    case TextEncoding::Windows1250: return "CP1250";
    case TextEncoding::Windows1251: return "CP1251";
    case TextEncoding::Windows1252: return "CP1252";
    case TextEncoding::Windows1253: return "CP1253";
    case TextEncoding::Windows1254: return "CP1254";
    case TextEncoding::Windows1255: return "CP1255";
    case TextEncoding::Windows1256: return "CP1256";
    case TextEncoding::Windows1257: return "CP1257";
    case TextEncoding::Windows1258: return "CP1258";
    case TextEncoding::Windows874: return "CP874";
    case TextEncoding::ShiftJis: return "CP932";
    case TextEncoding::Gb18030: return "GB18030";
    case TextEncoding::EucKr: return "CP949";
    case TextEncoding::Big5: return "CP950";
    case TextEncoding::Utf16Le: return "UTF-16LE";
  }
  return "UTF-8";
}

// Size of the tables indexed by the numeric value of TextEncoding, so each enumerator has to stay
// below 15; adding an encoding means raising this and extending iconv_name().
constexpr std::size_t kEncodings = 15;
const auto kInvalid = reinterpret_cast<iconv_t>(-1);

// Converters are opened once per thread and reset before each use; a conversion never
// suspends, so nothing outlives one call.
struct Converters {
  std::array<iconv_t, kEncodings> decode;
  std::array<iconv_t, kEncodings> encode;
  // Masks from c1_pass_through(); nullopt means not yet probed, which differs from a mask of 0,
  // where nothing passes through.
  std::array<std::optional<std::uint32_t>, kEncodings> c1;
  Converters() {
    decode.fill(kInvalid);
    encode.fill(kInvalid);
  }
  ~Converters() {
    for (auto cd : decode) if (cd != kInvalid) iconv_close(cd);
    for (auto cd : encode) if (cd != kInvalid) iconv_close(cd);
  }
  iconv_t get(TextEncoding e, bool to_utf8) {
    auto& slot = (to_utf8 ? decode : encode)[static_cast<std::size_t>(e)];
    if (slot == kInvalid) slot = to_utf8 ? iconv_open("UTF-8", iconv_name(e)) : iconv_open(iconv_name(e), "UTF-8");
    // The all-null call puts the converter back in its initial state, so a run that failed midway
    // can't affect the next one.
    if (slot != kInvalid) iconv(slot, nullptr, nullptr, nullptr, nullptr);
    return slot;
  }
};

Converters& converters() {
  thread_local Converters c;
  return c;
}

// Runs one whole conversion; false on any invalid or incomplete input.
bool convert(iconv_t cd, const char* in, std::size_t in_len, std::string& out) {
  out.clear();
  // First guess of four output bytes per input byte plus 16, so 1 byte gets 20; the E2BIG branch
  // covers whatever needs more.
  out.resize(in_len * 4 + 16);
  char* src = const_cast<char*>(in);
  std::size_t src_left = in_len;
  char* dst = out.data();
  std::size_t dst_left = out.size();
  while (true) {
    const std::size_t r = iconv(cd, src_left ? &src : nullptr, src_left ? &src_left : nullptr, &dst, &dst_left);
    if (r != static_cast<std::size_t>(-1)) {
      if (src_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      // iconv has already advanced src and dst past what it converted, so the loop resumes from
      // there; dst must be recomputed because resize() may move the buffer.
      const std::size_t used = out.size() - dst_left;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    return false;  // EILSEQ, EINVAL
  }
  // flush shift state
  if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) return false;
  // Trims the unused tail: 20 bytes allocated with 18 left over gives a 2-byte result.
  out.resize(out.size() - dst_left);
  return true;
}

bool is_windows_single_byte(TextEncoding e) {
  switch (e) {
    case TextEncoding::Windows1250: case TextEncoding::Windows1251: case TextEncoding::Windows1252:
    case TextEncoding::Windows1253: case TextEncoding::Windows1254: case TextEncoding::Windows1255:
    case TextEncoding::Windows1256: case TextEncoding::Windows1257: case TextEncoding::Windows1258:
    case TextEncoding::Windows874:
      return true;
    default: return false;
  }
}

// The Windows single-byte code pages as the WHATWG indexes (and SQL Server's own conversions) read
// them: a byte 0x80..0x9F that the code page leaves unassigned stands for the C1 control of the
// same number. iconv refuses those bytes, so they are found once per thread (bit b - 0x80 set) and
// passed through around it.
std::uint32_t c1_pass_through(TextEncoding e) {
  if (!is_windows_single_byte(e)) return 0;
  auto& slot = converters().c1[static_cast<std::size_t>(e)];
  if (slot) return *slot;
  std::uint32_t mask = 0;
  for (unsigned b = 0x80; b <= 0x9F; ++b) {
    iconv_t cd = converters().get(e, true);
    // The mask is not stored here, so a later call probes again.
    if (cd == kInvalid) return 0;
    const char in = static_cast<char>(b);
    std::string out;
    // A failed one-byte conversion marks the byte as unassigned: if 0x81 is refused, bit 1 is set.
    if (!convert(cd, &in, 1, out)) mask |= 1u << (b - 0x80);
  }
  slot = mask;
  return mask;
}

bool passes_through(std::uint32_t mask, unsigned char b) { return b >= 0x80 && b <= 0x9F && (mask >> (b - 0x80)) & 1u; }

}  // namespace

std::expected<std::string, TdsError> decode_text(TextEncoding enc, ByteSpan bytes) {
  const std::uint32_t c1 = c1_pass_through(enc);
  iconv_t cd = converters().get(enc, true);
  if (cd == kInvalid) return std::unexpected(TdsError::encoding(std::string("converter unavailable: ") + iconv_name(enc)));
  const auto* in = reinterpret_cast<const char*>(bytes.data());
  std::string out;
  std::string part;
  std::size_t start = 0;
  // The index runs one past the end so that the last run is converted too. With 0x81 passing
  // through, 41 81 42 gives "A", then C2 81, then "B"; with a mask of 0 the whole input is one
  // run, which keeps multi-byte characters intact.
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && !passes_through(c1, bytes[i])) continue;
    if (i > start) {
      if (!convert(converters().get(enc, true), in + start, i - start, part)) {
        return std::unexpected(TdsError::encoding("invalid sequence"));
      }
      out += part;
    }
    if (i < bytes.size()) {  // U+0080..U+009F in UTF-8
      out += static_cast<char>(0xC2);
      out += static_cast<char>(bytes[i]);
    }
    start = i + 1;
  }
  return out;
}

std::expected<void, TdsError> encode_text(TextEncoding enc, std::string_view utf8, Bytes& out) {
  if (!utf8_valid(utf8)) return std::unexpected(TdsError::utf8());
  const std::uint32_t c1 = c1_pass_through(enc);
  iconv_t cd = converters().get(enc, false);
  if (cd == kInvalid) return std::unexpected(TdsError::encoding(std::string("converter unavailable: ") + iconv_name(enc)));
  // In valid UTF-8, C2 is always the lead byte of U+0080..U+00BF.
  const auto c1_at = [&](std::size_t i) {
    return i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i]) == 0xC2 &&
           passes_through(c1, static_cast<unsigned char>(utf8[i + 1]));
  };
  // Collected apart from out, so an error in a later run leaves the caller's buffer as it was.
  Bytes encoded;
  std::string part;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= utf8.size(); ++i) {
    const bool at_c1 = i < utf8.size() && c1_at(i);
    if (i < utf8.size() && !at_c1) continue;
    if (i > start) {
      if (!convert(converters().get(enc, false), utf8.data() + start, i - start, part)) {
        return std::unexpected(TdsError::encoding("unrepresentable character"));
      }
      encoded.insert(encoded.end(), part.begin(), part.end());
    }
    if (at_c1) {
      encoded.push_back(static_cast<std::uint8_t>(utf8[i + 1]));
      // Steps over the trail byte of the C2 pair, so the next run starts after both bytes: a pair
      // at index 1 makes start 3.
      ++i;
    }
    start = i + 1;
  }
  out.insert(out.end(), encoded.begin(), encoded.end());
  return {};
}

}  // namespace quorvel::tds
