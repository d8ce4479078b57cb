/*
 * Defines the records that a decoded server reply is made of. TokenType holds the leading byte
 * values, the structs hold the decoded contents, and ReceivedToken carries exactly one of them in
 * a variant. A consumer tests for an alternative with get_if, or calls done() when the kind of
 * DONE does not matter.
 */
#pragma once
// Token types and the decoded token records of a server reply.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tds_client/tds/codec/column_data/token_row.hpp"
#include "tds_client/tds/codec/token/col_metadata.hpp"
#include "tds_client/tds/codec/token/env_change.hpp"
#include "tds_client/tds/error.hpp"

namespace quorvel::tds {

enum class TokenType : std::uint8_t {
  ReturnStatus = 0x79,
  ColMetaData = 0x81,
  ColInfo = 0xA5,
  Order = 0xA9,
  Error = 0xAA,
  Info = 0xAB,
  ReturnValue = 0xAC,
  LoginAck = 0xAD,
  FeatureExtAck = 0xAE,
  Row = 0xD1,
  NbcRow = 0xD2,
  EnvChange = 0xE3,
  Sspi = 0xED,
  Done = 0xFD,
  DoneProc = 0xFE,
  DoneInProc = 0xFF,
};
std::string_view token_type_name(TokenType t);

// The message a server sends as information; class_ has its underscore because class is a keyword.
struct InfoToken {
  std::uint32_t code = 0;  // message number
  std::uint8_t state = 0;
  std::uint8_t class_ = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;
  bool operator==(const InfoToken&) const = default;
};

// Carries its own metadata beside the value, so it can be read without the column metadata of a
// result set.
struct ReturnValueToken {
  std::uint16_t param_ordinal = 0;
  std::string param_name;
  bool udf = false;
  ColumnBaseMetaData meta;
  ColumnData value;
};

struct OrderToken {
  std::vector<std::uint16_t> column_indexes;
};

// The underlying type is fixed at 32 bits, so a value with no enumerator can still be held;
// feature_level_name then answers "?".
enum class FeatureLevel : std::uint32_t {
  SqlServerV7 = 0x70000000,
  SqlServer2000 = 0x71000000,
  SqlServer2000Sp1 = 0x71000001,
  SqlServer2005 = 0x72090002,
  SqlServer2008 = 0x730A0003,
  SqlServer2008R2 = 0x730B0003,
  SqlServerN = 0x74000004,
};
std::string_view feature_level_name(FeatureLevel l);  // "sql_server_n", ...

struct LoginAckToken {
  std::uint8_t interface = 0;
  FeatureLevel tds_version = FeatureLevel::SqlServerN;
  std::string prog_name;
  std::uint32_t version = 0;
};

// An empty nonce means the acknowledgement came without one; telemetry counts the filled ones.
struct FedAuthAck {
  std::optional<std::array<std::uint8_t, 32>> nonce;
};
struct FeatureExtAckToken {
  std::vector<FedAuthAck> features;
};

struct SspiToken {
  std::vector<std::uint8_t> bytes;
};

// Alternative order is the variant index.
struct ReceivedToken {
  // Three separate wrappers around the same record. Listing DoneToken three times in the variant
  // would make std::get_if<DoneToken> ill-formed, as it needs a type that occurs once.
  struct Done { DoneToken token; };
  struct DoneInProc { DoneToken token; };
  struct DoneProc { DoneToken token; };
  struct ReturnStatus { std::uint32_t status; };
  using Value = std::variant<std::shared_ptr<const ColMetaDataToken>, TokenRow, Done, DoneInProc, DoneProc, ReturnStatus,
                             ReturnValueToken, OrderToken, EnvChangeToken, InfoToken, LoginAckToken, SspiToken,
                             FeatureExtAckToken, TokenError>;
  // Inserting or reordering alternatives changes index() for those that follow.
  Value value;

  // T must be the alternative as listed: column metadata is asked for as std::shared_ptr<const
  // ColMetaDataToken>, not as the bare token.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  // The DONE record of a Done, DoneInProc or DoneProc token.
  const DoneToken* done() const;
};

}  // namespace quorvel::tds
