#pragma once
// Connection, TLS and login telemetry of the client, and its plain log lines. Every emitter
// checks its site first and builds no fields when the target is not enabled.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "observability/log.hpp"

namespace quorvel::tds_client::client::telemetry {

using observability::Span;

inline constexpr std::string_view kProtocolTarget = "varnix_raw_bulk::protocol";
inline constexpr std::string_view kConnectionTarget = "varnix::client::connection";

using Clock = std::chrono::steady_clock;
// Whole milliseconds since `start` (seconds × 1000 + nanoseconds ÷ 1,000,000), saturating.
std::uint64_t elapsed_ms(Clock::time_point start) noexcept;

Span connect_span(std::string_view requested_encryption, bool fed_auth_required);
void setup_start(const Span& span, std::string_view requested_encryption, bool fed_auth_required);
void setup_completed(const Span& span, std::uint64_t ms, std::string_view negotiated_encryption,
                     std::uint64_t packet_size_bytes);
void setup_failed(const Span& span, std::uint64_t ms, std::string_view error_category);

void prelogin_start(const Span& span, std::string_view requested_encryption, bool fed_auth_required);
void prelogin_completed(const Span& span, std::uint64_t ms, std::string_view server_encryption,
                        bool server_fed_auth_required);
void prelogin_failed(const Span& span, std::uint64_t ms, std::string_view error_category);

Span tls_span(const Span& parent, std::string_view encryption);
void tls_start(const Span& span, std::string_view encryption);
void tls_completed(const Span& span, std::uint64_t ms, std::string_view encryption, bool tls_used);
void tls_failed(const Span& span, std::uint64_t ms, std::string_view encryption, std::string_view error_category);
void tls_trust_config(const Span& span, std::string_view trust_mode, bool certificate_validation);
void tls_downgraded(const Span& span);

Span login_span(const Span& parent, std::string_view auth_method, std::string_view encryption);
void login_start(const Span& span, std::string_view encryption, std::string_view auth_method);
void login_completed(const Span& span, std::uint64_t ms, std::string_view encryption, std::string_view auth_method);
void login_failed(const Span& span, std::uint64_t ms, std::string_view encryption, std::string_view auth_method,
                  std::string_view error_category);

// TRACE "Sending a packet ({n} bytes)" and WARN "Flushing unhandled packet from the wire. ..."
void sending_packet(std::size_t bytes);
void flushing_unhandled_packet();

}  // namespace quorvel::tds_client::client::telemetry
