/*
 * Checks the 8-byte packet header in both directions, then the codec that cuts a receive buffer
 * into packets. Header tests compare encoded bytes with hex literals and decode hand-written ones,
 * including rejected types and statuses. Codec tests append bytes to a ReceiveBuffer and look at
 * both the result and what is left in the buffer, because the amount consumed, on success and on
 * error, is part of the behaviour being fixed.
 */
#include "tds_client/tds/codec/header.hpp"

#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"

namespace quorvel::tds {
namespace {
using test::hex;

TEST(PacketHeader, RpcHeaderBytes) {
  std::vector<std::uint8_t> out;
  // The caller passes the payload size and the encoder adds the header: 100 + 8 = 108, written
  // big-endian as 00 6C.
  ASSERT_TRUE(encode_packet_header_into(PacketHeader::rpc(5), 100, out));
  EXPECT_EQ(out, hex("03 00 00 6C 00 00 05 00"));
}

TEST(PacketHeader, LimitAndForms) {
  std::vector<std::uint8_t> out;
  // 65527 is the largest payload that fits, since 65527 + 8 = 65535 fills the 16-bit length field.
  // One byte more must fail.
  ASSERT_TRUE(encode_packet_header_into(PacketHeader::batch(0), 65527, out));
  EXPECT_EQ(out, hex("01 00 FF FF 00 00 00 00"));
  auto too_long = encode_packet_header_into(PacketHeader::batch(0), 65528, out);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "Protocol error: packet length exceeds TDS u16 limit: 65536");
  // SIZE_MAX - 7 plus 8 wraps around to 0, which would pass a plain limit check. The overflow has
  // its own error, distinct from the u16 limit above.
  auto overflow = encode_packet_header_into(PacketHeader::batch(0), SIZE_MAX - 7, out);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text(), "packet length overflow while encoding header");

  std::uint8_t dest[10] = {};
  ASSERT_TRUE(encode_packet_header_checked(PacketHeader::bulk_load(2), 4, dest));
  EXPECT_EQ(std::vector<std::uint8_t>(dest, dest + 8), hex("07 00 00 0C 00 00 02 00"));
  // Here the argument is the whole packet length, header included, so 40 is encoded unchanged as
  // 00 28.
  auto h = PacketHeader::with_length(40, 1);
  ASSERT_TRUE(h);
  h->set_type(PacketType::PreLogin);
  h->set_status(PacketStatus::EndOfMessage);
  encode_packet_header(*h, dest);
  EXPECT_EQ(std::vector<std::uint8_t>(dest, dest + 8), hex("12 01 00 28 00 00 01 00"));
  EXPECT_FALSE(PacketHeader::with_length(65536, 0));
}

TEST(PacketHeader, Constructors) {
  EXPECT_EQ(PacketHeader::pre_login(0).type, PacketType::PreLogin);
  EXPECT_EQ(PacketHeader::pre_login(0).status, PacketStatus::EndOfMessage);
  EXPECT_EQ(PacketHeader::login(0).type, PacketType::TDSv7Login);
  EXPECT_EQ(PacketHeader::login(0).status, PacketStatus::EndOfMessage);
  EXPECT_EQ(PacketHeader::bulk_load(3).status, PacketStatus::NormalMessage);
  EXPECT_EQ(PacketHeader::bulk_load(3).id, 3);
}

TEST(PacketHeader, DecodeRejects) {
  struct Case {
    const char* bytes;
    const char* message;
  } cases[] = {
      {"05 01 00 08 00 00 00 00", "header: invalid packet type: 5"},
      {"0F 01 00 08 00 00 00 00", "header: invalid packet type: 15"},
      {"04 02 00 08 00 00 00 00", "header: invalid packet status"},
      {"04 09 00 08 00 00 00 00", "header: invalid packet status"},
  };
  for (const auto& c : cases) {
    auto r = decode_packet_header(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind(), TdsError::Kind::Protocol);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Length and spid are big-endian: 01 02 reads as 258. Only the 8 header bytes are supplied, so
  // decoding a header does not require the body to be present.
  auto ok = decode_packet_header(hex("04 10 01 02 00 33 07 00"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->length, 0x0102);
  EXPECT_EQ(ok->spid, 0x33);
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->status, PacketStatus::ResetConnectionSkipTran);
}

TEST(PacketCodec, FramesPackets) {
  ReceiveBuffer buf;
  // Seven bytes are one short of a header. The result is success with no packet, and the bytes
  // stay buffered until the eighth arrives.
  auto bytes = hex("04 01 00 08 00 00 01");
  buf.append(bytes);
  auto r = PacketCodec::decode_packet(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf.size(), 7u);
  buf.append(hex("00"));
  r = PacketCodec::decode_packet(buf);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->payload.empty());
  EXPECT_TRUE(buf.empty());

  // Length 0A covers 8 header bytes and 2 of payload. The last three bytes start another packet
  // and must stay in the buffer, where the end-of-stream check then finds them.
  buf.append(hex("04 01 00 0A 00 00 01 00 AA BB 04 01 00"));
  r = PacketCodec::decode_packet(buf);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->payload, hex("AA BB"));
  EXPECT_EQ(buf.size(), 3u);
  auto eof = PacketCodec::decode_packet_eof(buf);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), TdsError::Kind::Io);
  EXPECT_EQ(eof.error().io_kind(), IoKind::Other);
  EXPECT_EQ(eof.error().text(), "bytes remaining on stream");

  ReceiveBuffer empty;
  auto clean = PacketCodec::decode_packet_eof(empty);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->has_value());
}

TEST(PacketCodec, ShortLengthConsumesHeader) {
  ReceiveBuffer buf;
  // A length of 4 is smaller than the header itself. The header is already consumed when this is
  // detected, so only 11 22 remain.
  buf.append(hex("04 01 00 04 00 00 00 00 11 22"));
  auto r = PacketCodec::decode_packet(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid packet length");
  EXPECT_EQ(buf.size(), 2u);
}

TEST(PacketCodec, HeaderErrorConsumesNothing) {
  ReceiveBuffer buf;
  // An unknown type fails while the header is being decoded, before anything is taken from the
  // buffer.
  buf.append(hex("05 01 00 08 00 00 00 00"));
  EXPECT_FALSE(PacketCodec::decode_packet(buf));
  EXPECT_EQ(buf.size(), 8u);
}

TEST(PacketCodec, EncodeAppendsHeaderAndPayload) {
  Packet p{PacketHeader::batch(9), hex("01 02 03")};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(PacketCodec::encode_packet(p, out));
  EXPECT_EQ(out, hex("01 00 00 0B 00 00 09 00 01 02 03"));
}

}  // namespace
}  // namespace quorvel::tds
