/*
 * Gives text names to token types and protocol levels for messages and telemetry, and lets callers
 * reach a DONE record without knowing which of its three token kinds arrived.
 */
#include "tds_client/tds/codec/token/tokens.hpp"

namespace quorvel::tds {

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// missing name. The "?" after it covers a byte cast to the enum that matches no enumerator.
std::string_view token_type_name(TokenType t) {
  switch (t) {
    case TokenType::ReturnStatus: return "ReturnStatus";
    case TokenType::ColMetaData: return "ColMetaData";
    case TokenType::ColInfo: return "ColInfo";
    case TokenType::Order: return "Order";
    case TokenType::Error: return "Error";
    case TokenType::Info: return "Info";
    case TokenType::ReturnValue: return "ReturnValue";
    case TokenType::LoginAck: return "LoginAck";
    case TokenType::FeatureExtAck: return "FeatureExtAck";
    case TokenType::Row: return "Row";
    case TokenType::NbcRow: return "NbcRow";
    case TokenType::EnvChange: return "EnvChange";
    case TokenType::Sspi: return "Sspi";
    case TokenType::Done: return "Done";
    case TokenType::DoneProc: return "DoneProc";
    case TokenType::DoneInProc: return "DoneInProc";
  }
  return "?";
}

std::string_view feature_level_name(FeatureLevel l) {
  switch (l) {
    case FeatureLevel::SqlServerV7: return "sql_server_v7";
    case FeatureLevel::SqlServer2000: return "sql_server_2000";
    case FeatureLevel::SqlServer2000Sp1: return "sql_server_2000_sp1";
    case FeatureLevel::SqlServer2005: return "sql_server_2005";
    case FeatureLevel::SqlServer2008: return "sql_server_2008";
    case FeatureLevel::SqlServer2008R2: return "sql_server_2008_r2";
    case FeatureLevel::SqlServerN: return "sql_server_n";
  }
  return "?";
}

// Tries the three wrappers in turn and yields null for other tokens. The pointer leads into the
// variant, so it dangles once this token is destroyed or its value is replaced.
const DoneToken* ReceivedToken::done() const {
  if (const auto* d = std::get_if<Done>(&value)) return &d->token;
  if (const auto* d = std::get_if<DoneInProc>(&value)) return &d->token;
  if (const auto* d = std::get_if<DoneProc>(&value)) return &d->token;
  return nullptr;
}

}  // namespace quorvel::tds
