/*
 * Declares one logging function per token event, taking either the decoded token or just the count
 * or flag that gets logged.
 */
#pragma once
// Token events under varnix_raw_bulk::protocol, emitted once per decoded token.

#include "tds_client/tds/codec/token/tokens.hpp"

namespace quorvel::tds::telemetry {

// Selects both the callsite and the token_kind text.
enum class RowKind { Row, NbcRow };
// Needed because DoneToken is passed without its wrapper type, which would have told the kind.
enum class DoneKind { Done, DoneProc, DoneInProc };

void col_metadata(std::size_t column_count);
void row(RowKind kind, std::size_t column_count);
void return_value(bool udf);
void return_status();
void order(std::size_t column_count);
void done(DoneKind kind, const DoneToken& done);
void error(const TokenError& e);
void info(const InfoToken& i);
void env_change(const EnvChangeToken& e);
void login_ack(const LoginAckToken& a);
void feature_ext_ack(const FeatureExtAckToken& a);
void sspi();

}  // namespace quorvel::tds::telemetry
