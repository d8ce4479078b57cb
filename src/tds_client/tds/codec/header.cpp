/*
 * Cuts a received byte stream into TDS packets and writes packets back as an 8-byte header
 * followed by the payload. Decoding peeks at the header, waits until the buffer holds the full
 * length it names, and only then removes bytes, so a caller can repeat the call as data arrives.
 * Packet encoding derives the length from the payload size and refuses totals above 65,535 before
 * it touches the output. encode_packet_header() differs: it writes the length stored in the
 * header.
 */
#include "tds_client/tds/codec/header.hpp"

#include <cstdint>
#include <format>

#include "tds_client/tds/codec/log.hpp"

namespace quorvel::tds {

std::string_view packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::SQLBatch: return "SQLBatch";
    case PacketType::PreTDSv7Login: return "PreTDSv7Login";
    case PacketType::Rpc: return "Rpc";
    case PacketType::TabularResult: return "TabularResult";
    case PacketType::AttentionSignal: return "AttentionSignal";
    case PacketType::BulkLoad: return "BulkLoad";
    case PacketType::Fat: return "Fat";
    case PacketType::TransactionManagerReq: return "TransactionManagerReq";
    case PacketType::TDSv7Login: return "TDSv7Login";
    case PacketType::Sspi: return "Sspi";
    case PacketType::PreLogin: return "PreLogin";
  }
  return "?";
}

namespace {

// The payload may be at most 65,527 bytes, as 65,527 + 8 = 65,535; one more is refused. The first
// test keeps the addition from wrapping around.
std::expected<std::uint16_t, TdsError> checked_length(std::size_t payload_length) {
  if (payload_length > SIZE_MAX - kHeaderSize) return std::unexpected(TdsError::protocol("packet length overflow while encoding header"));
  const std::size_t length = payload_length + kHeaderSize;
  if (length > kMaxPacketSize) return std::unexpected(TdsError::protocol(std::format("packet length exceeds TDS u16 limit: {}", length)));
  return static_cast<std::uint16_t>(length);
}

// Multi-byte fields go out high byte first: a length of 4096 (0x1000) becomes 10 00. The caller
// provides room for 8 bytes.
void write_fields(const PacketHeader& h, std::uint16_t length, std::uint8_t* d) {
  d[0] = static_cast<std::uint8_t>(h.type);
  d[1] = static_cast<std::uint8_t>(h.status);
  d[2] = static_cast<std::uint8_t>(length >> 8);
  d[3] = static_cast<std::uint8_t>(length);
  d[4] = static_cast<std::uint8_t>(h.spid >> 8);
  d[5] = static_cast<std::uint8_t>(h.spid);
  d[6] = h.id;
  d[7] = h.window;
}

// Mirrors the PacketType enumerators, so the cast in decode_packet_header() can't yield an
// undeclared value; a new type has to be added here as well.
bool known_type(std::uint8_t c) {
  switch (c) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 14: case 16: case 17: case 18: return true;
    default: return false;
  }
}

// Compares whole values, not single bits: 0x09 is refused although 0x01 and 0x08 are both
// accepted.
bool known_status(std::uint8_t s) { return s == 0x00 || s == 0x01 || s == 0x03 || s == 0x08 || s == 0x10; }

}  // namespace

// Here length already includes the header, so nothing is added to it, unlike in checked_length().
std::expected<PacketHeader, TdsError> PacketHeader::with_length(std::size_t length, std::uint8_t id) {
  if (length > kMaxPacketSize) return std::unexpected(TdsError::protocol(std::format("packet length exceeds TDS u16 limit: {}", length)));
  return PacketHeader{PacketType::SQLBatch, PacketStatus::NormalMessage, static_cast<std::uint16_t>(length), 0, id, 0};
}

void encode_packet_header(const PacketHeader& header, std::span<std::uint8_t> dest) {
  write_fields(header, header.length, dest.data());
}

std::expected<void, TdsError> encode_packet_header_checked(const PacketHeader& header, std::size_t payload_length,
                                                           std::span<std::uint8_t> dest) {
  auto len = checked_length(payload_length);
  if (!len) return std::unexpected(len.error());
  if (dest.size() < kHeaderSize) return std::unexpected(TdsError::protocol("packet header destination shorter than 8 bytes"));
  write_fields(header, *len, dest.data());
  return {};
}

std::expected<void, TdsError> encode_packet_header_into(const PacketHeader& header, std::size_t payload_length,
                                                        std::vector<std::uint8_t>& out) {
  auto len = checked_length(payload_length);
  if (!len) return std::unexpected(len.error());
  std::uint8_t bytes[kHeaderSize];
  write_fields(header, *len, bytes);
  out.insert(out.end(), bytes, bytes + kHeaderSize);
  return {};
}

std::expected<PacketHeader, TdsError> decode_packet_header(std::span<const std::uint8_t> b) {
  if (!known_type(b[0])) return std::unexpected(TdsError::protocol(std::format("header: invalid packet type: {}", b[0])));
  if (!known_status(b[1])) return std::unexpected(TdsError::protocol("header: invalid packet status"));
  PacketHeader h;
  h.type = static_cast<PacketType>(b[0]);
  h.status = static_cast<PacketStatus>(b[1]);
  h.length = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.spid = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  h.id = b[6];
  h.window = b[7];
  return h;
}

std::expected<std::optional<Packet>, TdsError> PacketCodec::decode_packet(ReceiveBuffer& buffer) {
  if (buffer.size() < kHeaderSize) {
    buffer.reserve_total(kHeaderSize);
    return std::optional<Packet>{};
  }
  auto header = decode_packet_header(buffer.view().first(kHeaderSize));
  if (!header) return std::unexpected(header.error());
  if (buffer.size() < header->length) {
    buffer.reserve_total(header->length);
    return std::optional<Packet>{};
  }
  log::reading_packet(packet_type_name(header->type), header->length);
  buffer.consume(kHeaderSize);
  // A length below 8 gets past the size test above because 8 bytes are already present. It must be
  // caught before the subtraction, where 5 - 8 would wrap to a huge count; the header has been
  // consumed by then.
  if (header->length < kHeaderSize) return std::unexpected(TdsError::protocol("Invalid packet length"));
  const std::size_t payload_len = header->length - kHeaderSize;
  auto view = buffer.view().first(payload_len);
  // The payload is copied before consume(), since the view refers to the buffer's own bytes.
  Packet p{*header, std::vector<std::uint8_t>(view.begin(), view.end())};
  buffer.consume(payload_len);
  return std::optional<Packet>{std::move(p)};
}

std::expected<std::optional<Packet>, TdsError> PacketCodec::decode_packet_eof(ReceiveBuffer& buffer) {
  auto r = decode_packet(buffer);
  // Errors and complete packets pass straight through; only the need for more bytes is judged
  // anew, as none will come.
  if (!r || r->has_value()) return r;
  if (buffer.empty()) return std::optional<Packet>{};
  return std::unexpected(TdsError::io(IoKind::Other, "bytes remaining on stream"));
}

std::expected<void, TdsError> PacketCodec::encode_packet(const Packet& packet, std::vector<std::uint8_t>& out) {
  // packet.header.length is not used; the length sent comes from the payload, so callers needn't
  // set it.
  auto r = encode_packet_header_into(packet.header, packet.payload.size(), out);
  if (!r) return r;
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return {};
}

}  // namespace quorvel::tds
