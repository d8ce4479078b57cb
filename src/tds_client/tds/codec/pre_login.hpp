#pragma once
// PRELOGIN record: the client's announcement, the server's answer and encryption negotiation.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tds_client/tds/error.hpp"

namespace quorvel::tds {

enum class EncryptionLevel : std::uint8_t { Off = 0, On = 1, NotSupported = 2, Required = 3 };
std::string_view encryption_level_name(EncryptionLevel level);  // "off", "on", "not_supported", "required"

// The client's package version text and the (version, subbuild) pair it gives on the wire.
inline constexpr std::string_view kClientVersionText = "0.12.3-raw-bulk.14";
struct ClientVersion {
  std::uint32_t version;
  std::uint16_t subbuild;
};
ClientVersion client_version_from_text(std::string_view text);

struct TraceId {
  std::array<std::uint8_t, 16> activity_id{};
  std::uint32_t sequence = 0;
  bool operator==(const TraceId&) const = default;
};

struct PreloginMessage {
  std::uint32_t version = 0;
  std::uint16_t subbuild = 0;
  EncryptionLevel encryption = EncryptionLevel::NotSupported;
  std::optional<std::string> instance_name;
  std::uint32_t thread_id = 0;
  bool mars = false;
  std::optional<TraceId> trace_id;
  bool fed_auth_required = false;
  std::optional<std::array<std::uint8_t, 32>> nonce;

  static PreloginMessage make();  // the defaults, with the client version
};

void encode_prelogin(const PreloginMessage& record, std::vector<std::uint8_t>& out);
std::expected<PreloginMessage, TdsError> decode_prelogin(std::span<const std::uint8_t> payload);
std::expected<EncryptionLevel, TdsError> negotiate_encryption(const PreloginMessage& server, EncryptionLevel client);

}  // namespace quorvel::tds
