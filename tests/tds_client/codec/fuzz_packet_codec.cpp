// Packet framing and PRELOGIN decoding over arbitrary bytes, fed in arbitrary splits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tds_client/tds/codec/header.hpp"
#include "tds_client/tds/codec/pre_login.hpp"

using namespace quorvel::tds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte only picks the piece size, from 1 to 64: a value of 130 gives 1 + 2 = 3. It is
  // not fed to the codec.
  const std::size_t step = 1 + data[0] % 64;
  std::span<const std::uint8_t> in(data + 1, size - 1);

  ReceiveBuffer buf;
  std::size_t fed = 0;
  std::size_t framed = 0;
  while (true) {
    auto r = PacketCodec::decode_packet(buf);
    if (!r) break;
    if (r->has_value()) {
      const auto& p = **r;
      if (p.payload.size() + kHeaderSize != p.header.length) std::abort();
      framed += p.header.length;
      (void)decode_prelogin(p.payload);
      // One append can complete several packets, so the buffer is drained before more input is
      // added.
      continue;
    }
    if (fed == in.size()) {
      auto e = PacketCodec::decode_packet_eof(buf);
      if (e && !e->has_value() && framed != fed) std::abort();  // a clean end must have framed every byte
      break;
    }
    // fed is below in.size() here, so n is at least 1 and the loop advances.
    const std::size_t n = std::min(step, in.size() - fed);
    buf.append(in.subspan(fed, n));
    fed += n;
  }
  (void)decode_prelogin(in);
  return 0;
}
