// Token stream over arbitrary reply bytes. The reply is decoded whole and again fed in small
// pieces; both runs must agree (resumability), and neither may crash or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tds_client/tds/stream/token.hpp"

using namespace quorvel::tds;

namespace {

std::string run(std::span<const std::uint8_t> reply, std::size_t step, std::uint32_t tds_version) {
  TokenContext ctx;
  ctx.tds_version = tds_version;
  TokenStream stream;
  ReceiveBuffer msg;
  std::size_t fed = 0;
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    const bool flushed = fed == reply.size();
    auto s = stream.next(msg, flushed, ctx);
    if (auto* p = std::get_if<TokenStream::Pending>(&s)) {
      if (flushed || p->needed <= msg.size()) std::abort();
      const std::size_t n = std::min(step, reply.size() - fed);
      msg.append(reply.subspan(fed, n));
      fed += n;
      continue;
    }
    if (std::holds_alternative<TokenStream::End>(s)) return out + "end";
    if (auto* e = std::get_if<TdsError>(&s)) return out + e->debug();
    const auto& t = std::get<ReceivedToken>(s);
    out += std::to_string(t.value.index());
    if (const auto* row = t.get_if<TokenRow>()) {
      for (const auto& v : row->values) out += v.debug();
    }
    out += ';';
  }
  std::abort();  // a stream that never ends
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + (data[0] & 0x3F);
  const std::uint32_t version = (data[0] & 0x40) ? 0x71000001u : 0x74000004u;
  std::span<const std::uint8_t> reply(data + 1, size - 1);
  const std::string whole = run(reply, reply.size() + 1, version);
  const std::string split = run(reply, step, version);
  if (whole != split) std::abort();
  return 0;
}
