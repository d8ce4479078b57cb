#pragma once
// LOGIN7 record, the FEDAUTH feature extension and the login methods of a configuration.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tds_client/tds/error.hpp"

namespace quorvel::tds {

inline constexpr std::uint32_t kTdsVersion74 = 0x74000004;

struct FedAuthExt {
  std::string token;
  bool fed_auth_echo = false;
  std::optional<std::array<std::uint8_t, 32>> nonce;
};

struct LoginMessage {
  std::uint32_t tds_version = kTdsVersion74;
  std::uint32_t packet_size = 4096;
  std::uint32_t client_prog_ver = 0;
  std::uint32_t client_pid = 0;
  std::uint32_t connection_id = 0;
  std::uint8_t option_flags_1 = 0x60;
  std::uint8_t option_flags_2 = 0x03;
  std::uint8_t type_flags = 0x00;
  std::uint8_t option_flags_3 = 0x08;
  std::int32_t client_timezone = 0;
  std::uint32_t client_lcid = 0;
  std::string hostname;
  std::string username;
  std::string password;
  std::string app_name = "varnix";
  std::string server_name;
  std::string db_name;
  std::optional<std::vector<std::uint8_t>> integrated_security_blob;
  std::optional<FedAuthExt> fed_auth_ext;

  // Stores (or removes) the SSPI blob and keeps fIntSecurity (0x80 of option_flags_2) in step.
  void integrated_security(std::optional<std::vector<std::uint8_t>> blob);
  // Read-only application intent (type_flags 0x20).
  void readonly(bool on);
};

// Appends the record. Fails (Protocol) only when the variable part cannot fit the 16-bit offsets.
std::expected<void, TdsError> encode_login7(LoginMessage record, std::vector<std::uint8_t>& out);

// Login method of a configuration; `name()` is the word the login events report.
struct AuthMethod {
  struct SqlServer {
    std::string user, password;
  };
  struct Windows {
    std::string user, password;
    std::optional<std::string> domain;
  };
  struct Integrated {};
  struct AadToken {
    std::string token;
  };
  struct None {};
  std::variant<SqlServer, Windows, Integrated, AadToken, None> value = None{};

  static AuthMethod sql_server(std::string_view user, std::string_view password);
  // "DOMAIN\\user" splits at the first backslash.
  static AuthMethod windows(std::string_view user, std::string_view password);
  static AuthMethod integrated() { return {Integrated{}}; }
  static AuthMethod aad_token(std::string_view token) { return {AadToken{std::string(token)}}; }
  static AuthMethod none() { return {None{}}; }
  std::string_view name() const;
};

}  // namespace quorvel::tds
