/*
 * Turns decoded tokens into structured log events. Each public function asks its own callsite
 * whether it is enabled before it builds fields, so a disabled event costs no vector. Most then
 * pass their token-specific fields to emit, which puts the three common fields in front; done
 * assembles its list itself because one field is conditional. The callsites are the only state
 * shared between calls.
 */
#include "tds_client/tds/codec/token/telemetry.hpp"

#include <vector>

#include "observability/log.hpp"

namespace quorvel::tds::telemetry {
namespace obs = observability;
namespace {

// Passed to each callsite below, so that all token events carry one target.
constexpr std::string_view kTarget = "varnix_raw_bulk::protocol";

// constinit forces initialisation at compile time, so an event raised during another file's static
// initialisation still finds a ready callsite. The event name given here is also sent as the
// telemetry_event field. Errors are at Warn, the info, env_change, login_ack and feature_ext_ack
// events at Info, and the rest at Trace.
constinit obs::Callsite col_metadata_site{kTarget, obs::Level::Trace, "protocol.token.col_metadata"};
constinit obs::Callsite row_site{kTarget, obs::Level::Trace, "protocol.token.row"};
constinit obs::Callsite nbc_row_site{kTarget, obs::Level::Trace, "protocol.token.nbc_row"};
constinit obs::Callsite return_value_site{kTarget, obs::Level::Trace, "protocol.token.return_value"};
constinit obs::Callsite return_status_site{kTarget, obs::Level::Trace, "protocol.token.return_status"};
constinit obs::Callsite order_site{kTarget, obs::Level::Trace, "protocol.token.order"};
constinit obs::Callsite done_site{kTarget, obs::Level::Trace, "protocol.token.done"};
constinit obs::Callsite error_site{kTarget, obs::Level::Warn, "protocol.token.error"};
constinit obs::Callsite info_site{kTarget, obs::Level::Info, "protocol.token.info"};
constinit obs::Callsite env_change_site{kTarget, obs::Level::Info, "protocol.token.env_change"};
constinit obs::Callsite login_ack_site{kTarget, obs::Level::Info, "protocol.token.login_ack"};
constinit obs::Callsite feature_ext_ack_site{kTarget, obs::Level::Info, "protocol.token.feature_ext_ack"};
constinit obs::Callsite sspi_site{kTarget, obs::Level::Trace, "protocol.token.sspi"};

// telemetry_event, phase, token_kind, then the token's own fields.
void emit(const obs::Callsite& site, std::string_view kind, std::initializer_list<obs::Field> extra = {}) {
  // There is no enabled() test in here; callers must make it first, or the vector is built for
  // nothing.
  std::vector<obs::Field> fields;
  // Three common fields plus the extras, so the insertions below never reallocate; order with its
  // one extra reserves 4.
  fields.reserve(3 + extra.size());
  fields.push_back({"telemetry_event", site.name()});
  fields.push_back({"phase", "token"});
  fields.push_back({"token_kind", kind});
  fields.insert(fields.end(), extra.begin(), extra.end());
  site.emit(fields);
}

}  // namespace

void col_metadata(std::size_t n) {
  if (col_metadata_site.enabled()) emit(col_metadata_site, "col_metadata", {{"column_count", n}});
}

// The two row kinds have separate callsites and event names, so each can be enabled without the
// other.
void row(RowKind kind, std::size_t n) {
  if (kind == RowKind::Row) {
    if (row_site.enabled()) emit(row_site, "row", {{"column_count", n}});
  } else if (nbc_row_site.enabled()) {
    emit(nbc_row_site, "nbc_row", {{"column_count", n}});
  }
}

void return_value(bool udf) {
  if (return_value_site.enabled()) emit(return_value_site, "return_value", {{"udf", udf}});
}

void return_status() {
  if (return_status_site.enabled()) emit(return_status_site, "return_status");
}

void order(std::size_t n) {
  if (order_site.enabled()) emit(order_site, "order", {{"column_count", n}});
}

// The three DONE kinds share one callsite and event name; token_kind is what tells them apart.
void done(DoneKind kind, const DoneToken& d) {
  if (!done_site.enabled()) return;
  const std::string_view k = kind == DoneKind::Done ? "done" : kind == DoneKind::DoneProc ? "done_proc" : "done_in_proc";
  // done_final means that the whole status word is zero, not merely that done_more is false. A
  // record whose only set bit is the row count bit therefore reports done_final false, done_more
  // false and done_count_valid true.
  std::vector<obs::Field> fields = {
      {"telemetry_event", done_site.name()},
      {"phase", "token"},
      {"token_kind", k},
      {"done_final", d.status == 0},
      {"done_more", d.has(done_status::kMore)},
      {"done_error", d.has(done_status::kError)},
      {"done_inexact", d.has(done_status::kInexact)},
      {"done_count_valid", d.has(done_status::kCount)},
      {"done_attention", d.has(done_status::kAttention)},
      {"done_rpc_in_batch", d.has(done_status::kRpcInBatch)},
      {"done_srv_error", d.has(done_status::kSrvError)},
  };
  // The count has meaning only when its status bit is set, so the field is left out otherwise and
  // a missing row_count is not the same as 0.
  if (d.has(done_status::kCount)) fields.push_back({"row_count", d.done_rows});
  done_site.emit(fields);
}

void error(const TokenError& e) {
  if (error_site.enabled()) {
    emit(error_site, "error",
         {{"error_code", e.code}, {"error_state", e.state}, {"error_class", e.class_}, {"error_line", e.line}});
  }
}

// Only numbers are logged; the message, server and procedure strings of the token stay out of the
// event.
void info(const InfoToken& i) {
  if (info_site.enabled()) {
    emit(info_site, "info", {{"info_number", i.code}, {"info_state", i.state}, {"info_class", i.class_}, {"info_line", i.line}});
  }
}

// Adds detail for packet sizes and collations. Other changes, including Database and Routing, log
// just their kind, so database and host names do not reach the log.
void env_change(const EnvChangeToken& e) {
  if (!env_change_site.enabled()) return;
  const std::string_view kind = e.kind_name();
  if (const auto* p = e.get_if<EnvChangeToken::PacketSize>()) {
    emit(env_change_site, "env_change",
         {{"env_change_kind", kind}, {"old_packet_size_bytes", p->old}, {"new_packet_size_bytes", p->new_}});
  } else if (const auto* c = e.get_if<EnvChangeToken::SqlCollation>()) {
    emit(env_change_site, "env_change",
         {{"env_change_kind", kind}, {"old_collation_present", c->old.has_value()}, {"new_collation_present", c->new_.has_value()}});
  } else {
    emit(env_change_site, "env_change", {{"env_change_kind", kind}});
  }
}

// The version is logged by name, so a value outside FeatureLevel shows up as "?". prog_name is not
// logged.
void login_ack(const LoginAckToken& a) {
  if (login_ack_site.enabled()) {
    emit(login_ack_site, "login_ack",
         {{"interface", a.interface}, {"tds_version", feature_level_name(a.tds_version)}, {"server_version", a.version}});
  }
}

void feature_ext_ack(const FeatureExtAckToken& a) {
  if (!feature_ext_ack_site.enabled()) return;
  // Counts the acknowledgements that carry a nonce: three features of which one has a nonce give
  // 3, 3 and 1. The first two agree because the list holds FedAuthAck records and nothing else.
  std::size_t nonces = 0;
  for (const auto& f : a.features) nonces += f.nonce ? 1 : 0;
  emit(feature_ext_ack_site, "feature_ext_ack",
       {{"feature_count", a.features.size()}, {"fed_auth_count", a.features.size()}, {"fed_auth_nonce_count", nonces}});
}

void sspi() {
  if (sspi_site.enabled()) emit(sspi_site, "sspi");
}

}  // namespace quorvel::tds::telemetry
