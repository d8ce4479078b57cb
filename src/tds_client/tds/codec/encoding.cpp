#include "tds_client/tds/codec/encoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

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

constexpr std::size_t kEncodings = 15;
const auto kInvalid = reinterpret_cast<iconv_t>(-1);

// Converters are opened once per thread and reset before each use; a conversion never
// suspends, so nothing outlives one call.
struct Converters {
  std::array<iconv_t, kEncodings> decode;
  std::array<iconv_t, kEncodings> encode;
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
  out.resize(out.size() - dst_left);
  return true;
}

}  // namespace

std::expected<std::string, TdsError> decode_text(TextEncoding enc, ByteSpan bytes) {
  iconv_t cd = converters().get(enc, true);
  if (cd == kInvalid) return std::unexpected(TdsError::encoding(std::string("converter unavailable: ") + iconv_name(enc)));
  std::string out;
  if (!convert(cd, reinterpret_cast<const char*>(bytes.data()), bytes.size(), out)) {
    return std::unexpected(TdsError::encoding("invalid sequence"));
  }
  return out;
}

std::expected<void, TdsError> encode_text(TextEncoding enc, std::string_view utf8, Bytes& out) {
  if (!utf8_valid(utf8)) return std::unexpected(TdsError::utf8());
  iconv_t cd = converters().get(enc, false);
  if (cd == kInvalid) return std::unexpected(TdsError::encoding(std::string("converter unavailable: ") + iconv_name(enc)));
  std::string tmp;
  if (!convert(cd, utf8.data(), utf8.size(), tmp)) return std::unexpected(TdsError::encoding("unrepresentable character"));
  out.insert(out.end(), tmp.begin(), tmp.end());
  return {};
}

}  // namespace quorvel::tds
