#pragma once
// TDS packet header (8 bytes) and the codec that frames a byte stream into packets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tds_client/tds/codec/buffer.hpp"
#include "tds_client/tds/error.hpp"

namespace quorvel::tds {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPacketSize = 65535;

enum class PacketType : std::uint8_t {
  SQLBatch = 1,
  PreTDSv7Login = 2,
  Rpc = 3,
  TabularResult = 4,
  AttentionSignal = 6,
  BulkLoad = 7,
  Fat = 8,
  TransactionManagerReq = 14,
  TDSv7Login = 16,
  Sspi = 17,
  PreLogin = 18,
};
std::string_view packet_type_name(PacketType type);

enum class PacketStatus : std::uint8_t {
  NormalMessage = 0x00,
  EndOfMessage = 0x01,
  IgnoreEvent = 0x03,
  ResetConnection = 0x08,
  ResetConnectionSkipTran = 0x10,
};

struct PacketHeader {
  PacketType type = PacketType::SQLBatch;
  PacketStatus status = PacketStatus::NormalMessage;
  std::uint16_t length = 0;  // whole packet, header included
  std::uint16_t spid = 0;
  std::uint8_t id = 0;
  std::uint8_t window = 0;

  static PacketHeader rpc(std::uint8_t id) { return {PacketType::Rpc, PacketStatus::NormalMessage, 0, 0, id, 0}; }
  static PacketHeader pre_login(std::uint8_t id) { return {PacketType::PreLogin, PacketStatus::EndOfMessage, 0, 0, id, 0}; }
  static PacketHeader login(std::uint8_t id) { return {PacketType::TDSv7Login, PacketStatus::EndOfMessage, 0, 0, id, 0}; }
  static PacketHeader batch(std::uint8_t id) { return {PacketType::SQLBatch, PacketStatus::NormalMessage, 0, 0, id, 0}; }
  static PacketHeader bulk_load(std::uint8_t id) { return {PacketType::BulkLoad, PacketStatus::NormalMessage, 0, 0, id, 0}; }
  // A header for a whole packet of `length` bytes; lengths above 65,535 are refused with the limit error.
  static std::expected<PacketHeader, TdsError> with_length(std::size_t length, std::uint8_t id);

  void set_type(PacketType t) { type = t; }
  void set_status(PacketStatus s) { status = s; }
  bool operator==(const PacketHeader&) const = default;
};

struct Packet {
  PacketHeader header;
  std::vector<std::uint8_t> payload;
};

// Form 1: header's own length, into the first 8 bytes of `dest` (at least 8 bytes long).
void encode_packet_header(const PacketHeader& header, std::span<std::uint8_t> dest);
// Form 2: length = payload_length + 8, into the first 8 bytes of `dest`.
std::expected<void, TdsError> encode_packet_header_checked(const PacketHeader& header, std::size_t payload_length,
                                                           std::span<std::uint8_t> dest);
// Form 3: appends the 8 bytes, length = payload_length + 8.
std::expected<void, TdsError> encode_packet_header_into(const PacketHeader& header, std::size_t payload_length,
                                                        std::vector<std::uint8_t>& out);
// Reads the first 8 bytes of `bytes` (the caller guarantees 8).
std::expected<PacketHeader, TdsError> decode_packet_header(std::span<const std::uint8_t> bytes);

// Stateless framing of a connection's byte stream.
struct PacketCodec {
  // A packet taken off the front of `buffer`, nullopt when more bytes are needed, or an error.
  static std::expected<std::optional<Packet>, TdsError> decode_packet(ReceiveBuffer& buffer);
  // The same once the stream has ended; nullopt means a clean end.
  static std::expected<std::optional<Packet>, TdsError> decode_packet_eof(ReceiveBuffer& buffer);
  static std::expected<void, TdsError> encode_packet(const Packet& packet, std::vector<std::uint8_t>& out);
};

}  // namespace quorvel::tds
