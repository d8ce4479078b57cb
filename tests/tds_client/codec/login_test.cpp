/*
 * Checks the messages that open a connection: PRELOGIN encoding and decoding, the encryption
 * choice that follows from it, the LOGIN7 record, and the parsing of authentication settings.
 * Expected bytes are written out by hand, so offsets, lengths and byte order are fixed as well as
 * values. PRELOGIN numbers are big-endian while LOGIN7 numbers are little-endian, which matters
 * when editing the hex. Adding a field to either record moves the data offsets after it.
 */
#include <gtest/gtest.h>

#include "tds_client/codec/hex.hpp"
#include "tds_client/tds/codec/login.hpp"
#include "tds_client/tds/codec/pre_login.hpp"

namespace quorvel::tds {
namespace {
using test::ascii16;
using test::cat;
using test::hex;

TEST(Prelogin, ClientVersionFromText) {
  // The text is split at dots and the first part goes in the lowest byte. The parts 0, 12,
  // "3-raw-bulk" and 14 give 0x0E000C00, because a part that is not a plain number counts as 0. A
  // fifth part becomes the subbuild.
  auto v = client_version_from_text("0.12.3-raw-bulk.14");
  EXPECT_EQ(v.version, 0x0E000C00u);
  EXPECT_EQ(v.subbuild, 0);
  auto w = client_version_from_text("1.2.3.4.5");
  EXPECT_EQ(w.version, 0x04030201u);
  EXPECT_EQ(w.subbuild, 5);
}

TEST(Prelogin, EncodeNewRecord) {
  std::vector<std::uint8_t> out;
  encode_prelogin(PreloginMessage::make(), out);
  // Each option entry takes 5 bytes: token, two-byte offset, two-byte length. Four entries and the
  // FF terminator make 21 bytes, so the data starts at 0x15. Offsets count from the start of the
  // payload.
  EXPECT_EQ(out, hex("00 00 15 00 06  01 00 1B 00 01  03 00 1C 00 04  04 00 20 00 01  FF"
                     "0E 00 0C 00 00 00  02  00 00 00 00  00"));
}

TEST(Prelogin, EncodeWithFedAuthRequired) {
  auto m = PreloginMessage::make();
  m.fed_auth_required = true;
  m.encryption = EncryptionLevel::On;
  std::vector<std::uint8_t> out;
  encode_prelogin(m, out);
  // The fifth entry pushes the data start to 5 * 5 + 1 = 26, or 0x1A, and moves the other offsets
  // by 5 too.
  EXPECT_EQ(out, hex("00 00 1A 00 06  01 00 20 00 01  03 00 21 00 04  04 00 25 00 01  06 00 26 00 01  FF"
                     "0E 00 0C 00 00 00  01  00 00 00 00  00  01"));
}

TEST(Prelogin, DecodeServerRecords) {
  auto only_enc = decode_prelogin(hex("01 00 06 00 01 FF 00"));
  ASSERT_TRUE(only_enc);
  EXPECT_EQ(only_enc->encryption, EncryptionLevel::Off);
  // An option absent from the record keeps the default from PreloginMessage::make().
  EXPECT_EQ(only_enc->version, 0x0E000C00u);

  // VERSION 15.0.2000, ENCRYPTION required, INSTOPT "db\0", THREADID 0, MARS 0, FEDAUTH 1
  auto full = decode_prelogin(hex("00 00 1F 00 06  01 00 25 00 01  02 00 26 00 03  03 00 29 00 00  04 00 29 00 01"
                                  "06 00 2A 00 01  FF"
                                  "0F 00 07 D0 00 00  03  64 62 00  00  01"));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->version, 0x0F0007D0u);
  EXPECT_EQ(full->encryption, EncryptionLevel::Required);
  EXPECT_EQ(full->instance_name, "db");
  // The THREADID entry has length 0, which is accepted and reads no data. MARS therefore shares
  // its offset, 0x29.
  EXPECT_EQ(full->thread_id, 0u);
  EXPECT_FALSE(full->mars);
  EXPECT_TRUE(full->fed_auth_required);

  auto lone_zero = decode_prelogin(hex("02 00 06 00 01 FF 00"));
  ASSERT_TRUE(lone_zero);
  // A name holding just the zero terminator is reported as no name, not as an empty string.
  EXPECT_FALSE(lone_zero->instance_name);

  // TRACEID: activity id with mixed byte order, then a little-endian sequence
  auto trace = decode_prelogin(hex("05 00 06 00 14 FF  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  05 00 00 00"));
  ASSERT_TRUE(trace);
  ASSERT_TRUE(trace->trace_id);
  // The first three groups, of 4, 2 and 2 bytes, are reversed, so 00 01 02 03 becomes 03 02 01 00.
  // The last 8 bytes keep their order.
  EXPECT_EQ(std::vector<std::uint8_t>(trace->trace_id->activity_id.begin(), trace->trace_id->activity_id.end()),
            hex("03 02 01 00 05 04 07 06 08 09 0A 0B 0C 0D 0E 0F"));
  EXPECT_EQ(trace->trace_id->sequence, 5u);
}

// The client request of MS-TDS section 4.1 (payload after the packet header).
TEST(Prelogin, DecodesMsTdsSample) {
  auto m = decode_prelogin(hex("00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00"
                               "01 FF 09 00 00 00 00 00 01 00 B8 0D 00 00 01"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->version, 0x09000000u);
  EXPECT_EQ(m->subbuild, 0);
  EXPECT_EQ(m->encryption, EncryptionLevel::On);
  EXPECT_FALSE(m->instance_name);
  EXPECT_EQ(m->thread_id, 0xB80D0000u);  // read big-endian, as every PRELOGIN number here
  EXPECT_TRUE(m->mars);
  EXPECT_FALSE(m->fed_auth_required);
}

// Missing bytes are reported as Io with UnexpectedEof, while bytes that are present but
// unacceptable are Protocol errors. A thread id of length 2 is refused, although the tests above
// accept lengths 0 and 4.
TEST(Prelogin, DecodeRejects) {
  struct Case {
    const char* bytes;
    TdsError::Kind kind;
    const char* text;
  } cases[] = {
      {"01 00 06 00 01", TdsError::Kind::Io, "failed to fill whole buffer"},          // no terminator
      {"", TdsError::Kind::Io, "failed to fill whole buffer"},
      {"01 00 06 00 01 FF", TdsError::Kind::Io, "failed to fill whole buffer"},       // data past the end
      {"02 00 06 00 01 FF 41", TdsError::Kind::Io, "failed to fill whole buffer"},    // name without zero
      {"01 00 06 00 01 FF 04", TdsError::Kind::Protocol, "invalid encryption value: 4"},
      {"08 00 06 00 01 FF 00", TdsError::Kind::Protocol, "unsupported prelogin token: 8"},
      {"03 00 06 00 02 FF 00 00", TdsError::Kind::Protocol, "invalid thread id length: 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_prelogin(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind(), c.kind) << c.bytes;
    EXPECT_EQ(r.error().text(), c.text) << c.bytes;
    if (c.kind == TdsError::Kind::Io) {
      EXPECT_EQ(r.error().io_kind(), IoKind::UnexpectedEof);
    }
  }
}

TEST(Prelogin, NegotiateEncryption) {
  using E = EncryptionLevel;
  struct Case {
    E client, server;
    // Empty when the pair must be refused, which in this table is a client asking for On against a
    // server answering Off or NotSupported.
    std::optional<E> result;
  } cases[] = {
      {E::Off, E::Off, E::Off},          {E::Off, E::On, E::On},
      {E::Off, E::NotSupported, E::NotSupported},  // MS-TDS: no encryption on either side
      {E::Off, E::Required, E::On},      {E::On, E::On, E::On},
      {E::On, E::Required, E::On},       {E::On, E::Off, std::nullopt},
      {E::On, E::NotSupported, std::nullopt},
      {E::NotSupported, E::NotSupported, E::NotSupported},
      {E::NotSupported, E::Off, E::NotSupported},  // MS-TDS: no encryption on either side
      {E::NotSupported, E::On, E::On},   {E::NotSupported, E::Required, E::On},
      {E::Required, E::NotSupported, E::On}, {E::Required, E::Off, E::On},
  };
  for (const auto& c : cases) {
    PreloginMessage server = PreloginMessage::make();
    server.encryption = c.server;
    auto r = negotiate_encryption(server, c.client);
    if (c.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Server does not allow the requested encryption level.");
    }
  }
}

// First 36 bytes of the default record, little-endian. The leading 6A is the total length: 94
// bytes of fixed part plus 12 for the default application name. The options in the last row
// include the 03 and 00 that the flag test below starts from.
const auto kFixedNew = "6A 00 00 00  04 00 00 74  00 10 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
                       "60 03 00 08  00 00 00 00  00 00 00 00";

TEST(Login7, NewRecord) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_login7(LoginMessage{}, out));
  // Then comes the table of offset and length pairs. Offsets count bytes but text lengths count
  // UTF-16 units: the application name sits at 5E with length 6, and the next field starts 12
  // bytes later at 6A. Empty fields still carry the current offset.
  auto expected = cat({hex(kFixedNew),
                       hex("5E 00 00 00  5E 00 00 00  5E 00 00 00  5E 00 06 00  6A 00 00 00  6A 00 00 00  6A 00 00 00"
                           "6A 00 00 00  6A 00 00 00  00 00 00 00 2A 00  6A 00 00 00  6A 00 00 00  6A 00 00 00"
                           "00 00 00 00"),
                       ascii16("varnix")});
  EXPECT_EQ(out, expected);
}

TEST(Login7, PasswordIsScrambled) {
  LoginMessage m;
  m.username = "u";
  m.password = "a";
  m.app_name = "";
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_login7(m, out));
  ASSERT_EQ(out.size(), 98u);
  // user at 94 length 1, password at 96 length 1
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 40, out.begin() + 48), hex("5E 00 01 00  60 00 01 00"));
  // The user name is plain UTF-16. Each password byte has its two nibbles swapped and is then
  // XORed with A5: 61 becomes 16, then B3, and the zero byte becomes A5.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 94, out.end()), hex("75 00  B3 A5"));
}

TEST(Login7, NonBmpCountsTwoUnits) {
  LoginMessage m;
  m.app_name = "\xF0\x9F\x98\x80";  // U+1F600
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_login7(m, out));
  // The character becomes the surrogate pair D83D DE00, so the length is 2 although the text has
  // one character.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 48, out.begin() + 52), hex("5E 00 02 00"));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 94, out.end()), hex("3D D8 00 DE"));
}

TEST(Login7, FedAuthExtension) {
  LoginMessage m;
  std::array<std::uint8_t, 32> nonce;
  nonce.fill(0x11);
  m.fed_auth_ext = FedAuthExt{"ab", true, nonce};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_login7(m, out));
  ASSERT_EQ(out.size(), 157u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), hex("9D 00 00 00"));
  // This slot describes a 4-byte pointer at 106, not the extension itself. The pointer holds 6E,
  // or 110, where the extension data begins.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 56, out.begin() + 60), hex("6A 00 04 00"));
  // The feature length 29 is 41 bytes: 1 for options, 4 for the token length, 4 for the token and
  // 32 for the nonce. FF ends the feature list.
  auto ext = cat({hex("6E 00 00 00  02  29 00 00 00  03  04 00 00 00  61 00 62 00"), std::vector<std::uint8_t>(32, 0x11),
                  hex("FF")});
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 106, out.end()), ext);
}

TEST(Login7, IntegratedSecurityAndReadonly) {
  LoginMessage m;
  m.app_name = "";
  m.integrated_security(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(m.option_flags_2, 0x83);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_login7(m, out));
  // Unlike the text fields, this length counts raw bytes, and the data is copied unchanged.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 78, out.begin() + 82), hex("5E 00 03 00"));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 94, out.end()), hex("01 02 03"));
  m.integrated_security(std::nullopt);
  // Removing the data clears just the 0x80 bit; the default bits 0x03 stay.
  EXPECT_EQ(m.option_flags_2, 0x03);
  m.readonly(true);
  EXPECT_EQ(m.type_flags, 0x20);
  m.readonly(false);
  EXPECT_EQ(m.type_flags, 0x00);
}

TEST(AuthMethod, WindowsUserSplitsAtFirstBackslash) {
  auto a = std::get<AuthMethod::Windows>(AuthMethod::windows("CORP\\alice", "pw").value);
  EXPECT_EQ(a.domain, "CORP");
  EXPECT_EQ(a.user, "alice");
  auto b = std::get<AuthMethod::Windows>(AuthMethod::windows("alice", "pw").value);
  EXPECT_FALSE(b.domain);
  EXPECT_EQ(b.user, "alice");
  auto c = std::get<AuthMethod::Windows>(AuthMethod::windows("A\\B\\c", "pw").value);
  EXPECT_EQ(c.domain, "A");
  EXPECT_EQ(c.user, "B\\c");
  auto d = std::get<AuthMethod::Windows>(AuthMethod::windows("\\x", "pw").value);
  // A leading backslash gives a domain that is present but empty, unlike "alice" above, which has
  // none.
  EXPECT_EQ(d.domain, "");
  EXPECT_EQ(AuthMethod::sql_server("u", "p").name(), "sql_server");
  EXPECT_EQ(AuthMethod::integrated().name(), "integrated");
  EXPECT_EQ(AuthMethod::aad_token("t").name(), "aad_token");
}

}  // namespace
}  // namespace quorvel::tds
