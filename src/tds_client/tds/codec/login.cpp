/*
 * Builds the LOGIN7 record and models the login methods a configuration can pick. The record has a
 * 94-byte fixed part, whose table holds the offsets and lengths of the variable fields, followed
 * by their data. Encoding appends the data, patches the table entries as it goes, and fills in the
 * total length last, since only then is it known. Everything is assembled in a local buffer, so a
 * failure leaves the caller's output unchanged.
 */
#include "tds_client/tds/codec/login.hpp"

#include "tds_client/tds/codec/bytes.hpp"

namespace quorvel::tds {

void LoginMessage::integrated_security(std::optional<std::vector<std::uint8_t>> blob) {
  if (blob) {
    option_flags_2 |= 0x80;
  } else {
    option_flags_2 &= static_cast<std::uint8_t>(~0x80);
  }
  integrated_security_blob = std::move(blob);
}

void LoginMessage::readonly(bool on) {
  if (on) {
    type_flags |= 0x20;
  } else {
    type_flags &= 0x11;
  }
}

std::expected<void, TdsError> encode_login7(LoginMessage m, std::vector<std::uint8_t>& out) {
  Bytes rec;
  rec.reserve(512);
  put_u32_le(rec, 0);
  put_u32_le(rec, m.tds_version);
  put_u32_le(rec, m.packet_size);
  put_u32_le(rec, m.client_prog_ver);
  put_u32_le(rec, m.client_pid);
  put_u32_le(rec, m.connection_id);
  put_u8(rec, m.option_flags_1);
  put_u8(rec, m.option_flags_2);
  put_u8(rec, m.type_flags);
  put_u8(rec, m.option_flags_3);
  put_u32_le(rec, static_cast<std::uint32_t>(m.client_timezone));
  put_u32_le(rec, m.client_lcid);
  // The fields so far end at byte 36; growing to 94 makes room for the table, so the first string
  // starts at offset 94.
  rec.resize(94, 0);  // offset table, filled below
  // client id
  rec[72] = 0; rec[73] = 0; rec[74] = 0; rec[75] = 0; rec[76] = 0x2A; rec[77] = 0;

  bool too_long = false;
  const auto set_entry = [&](std::size_t at, std::size_t offset, std::size_t length) {
    // Only noted here: the casts below may cut the value, but the record is then refused before it
    // reaches out.
    if (offset > 0xFFFF || length > 0xFFFF) too_long = true;
    set_u16_le(rec, at, static_cast<std::uint16_t>(offset));
    set_u16_le(rec, at + 2, static_cast<std::uint16_t>(length));
  };
  const auto text = [&](std::size_t at, std::string_view s, bool scramble) {
    const std::size_t start = rec.size();
    const std::size_t units = put_utf16le(rec, s);
    if (scramble) {
      for (std::size_t i = start; i < rec.size(); ++i) {
        const std::uint8_t b = rec[i];
        // Swaps the two halves of the byte, then XORs: 0x61 becomes 0x16, then 0xB3. It runs over
        // the UTF-16 bytes, so zero high bytes turn into 0xA5.
        rec[i] = static_cast<std::uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
      }
    }
    // Strings are counted in UTF-16 units, not bytes: a two-letter hostname takes bytes 94 to 97
    // with length 2, and the username starts at 98.
    set_entry(at, start, units);
  };

  text(36, m.hostname, false);
  text(40, m.username, false);
  text(44, m.password, true);
  text(48, m.app_name, false);
  text(52, m.server_name, false);
  set_entry(56, rec.size(), 0);  // extension, rewritten below when present
  set_entry(60, rec.size(), 0);  // client interface name
  set_entry(64, rec.size(), 0);  // language
  text(68, m.db_name, false);
  if (m.integrated_security_blob) {
    const std::size_t start = rec.size();
    put_bytes(rec, *m.integrated_security_blob);
    set_entry(78, start, m.integrated_security_blob->size());
  } else {
    set_entry(78, rec.size(), 0);
  }
  set_entry(82, rec.size(), 0);  // attach database file
  set_entry(86, rec.size(), 0);  // change password
  set_u32_le(rec, 90, 0);        // long SSPI length

  if (m.fed_auth_ext) {
    const auto& fa = *m.fed_auth_ext;
    const std::size_t d = rec.size();
    // The table entry for the extension leads to this 4-byte pointer, which in turn holds the
    // position right after itself, where the feature data begins.
    put_u32_le(rec, static_cast<std::uint32_t>(d + 4));
    put_u8(rec, 0x02);
    const std::size_t len_at = rec.size();
    put_u32_le(rec, 0);
    put_u8(rec, static_cast<std::uint8_t>(0x02 | (fa.fed_auth_echo ? 0x01 : 0x00)));
    const std::size_t tok_len_at = rec.size();
    put_u32_le(rec, 0);
    const std::size_t tok_start = rec.size();
    put_utf16le(rec, fa.token);
    const std::size_t tok_bytes = rec.size() - tok_start;
    set_u32_le(rec, tok_len_at, static_cast<std::uint32_t>(tok_bytes));
    if (fa.nonce) put_bytes(rec, *fa.nonce);
    // Counts the flag byte, the token length field, the token and the nonce, but not the closing
    // 0xFF: 10 ASCII characters without a nonce give 1 + 4 + 20 = 25, with one 57.
    set_u32_le(rec, len_at, static_cast<std::uint32_t>(1 + 4 + tok_bytes + (fa.nonce ? 32 : 0)));
    put_u8(rec, 0xFF);
    set_entry(56, d, 4);
  }
  // Offsets are 16-bit: a record whose variable part lies beyond them cannot be expressed.
  if (too_long) return std::unexpected(TdsError::protocol("login record exceeds the 16-bit offsets of LOGIN7"));
  set_u32_le(rec, 0, static_cast<std::uint32_t>(rec.size()));
  out.insert(out.end(), rec.begin(), rec.end());
  return {};
}

AuthMethod AuthMethod::sql_server(std::string_view user, std::string_view password) {
  return {SqlServer{std::string(user), std::string(password)}};
}

AuthMethod AuthMethod::windows(std::string_view user, std::string_view password) {
  Windows w;
  w.password = std::string(password);
  // A leading backslash gives an empty domain, not an absent one; later backslashes stay in the
  // user name.
  if (const auto bs = user.find('\\'); bs != std::string_view::npos) {
    w.domain = std::string(user.substr(0, bs));
    w.user = std::string(user.substr(bs + 1));
  } else {
    w.user = std::string(user);
  }
  return {std::move(w)};
}

std::string_view AuthMethod::name() const {
  // The numbers follow the order of alternatives in the variant, so reordering them means changing
  // this too.
  switch (value.index()) {
    case 0: return "sql_server";
    case 1: return "windows";
    case 2: return "integrated";
    case 3: return "aad_token";
    default: return "none";
  }
}

}  // namespace quorvel::tds
