/*
 * Emits the structured events and spans that trace a client connection through connect, prelogin,
 * TLS and login, plus two plain log lines about packets. A caller opens the outer span with
 * connect_span, can pass it as parent to tls_span and login_span, and hands the resulting spans to
 * the start, completed and failed emitters. Durations come from outside: the caller keeps a Clock
 * time point, converts it with elapsed_ms and passes the number in. The only state kept here is
 * one static call site per function, so nothing checks that a start is followed by a completed or
 * failed event.
 */
#include "tds_client/client/observability/telemetry.hpp"

#include <format>
#include <limits>

#include "tds_client/client/tls.hpp"

namespace quorvel::tds_client::client::telemetry {

using observability::Callsite;
using observability::Field;
using observability::Level;

// A start that lies ahead of the clock gives 0, because the unsigned result could not hold a
// negative difference. The cast truncates toward zero, so with nanosecond ticks 1,999,999 ns gives
// 1 and 999,999 ns gives 0.
std::uint64_t elapsed_ms(Clock::time_point start) noexcept {
    const auto d = Clock::now() - start;
    if (d.count() < 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
}

// Expands to two statements in the calling function, so each emitter gets its own static site and
// leaves early when that site is disabled. The bare return limits it to void functions, and the
// caller supplies the last semicolon. The target is fixed to kProtocolTarget. Because of
// constinit, the name must be a constant expression, and the first call needs no guarded run-time
// initialisation.
#define QV_SITE(level, name) \
    static constinit Callsite site{kProtocolTarget, Level::level, name}; \
    if (!site.enabled()) return

Span connect_span(std::string_view requested_encryption, bool fed_auth_required) {
    // Written out rather than through QV_SITE, whose bare return would not compile in a function
    // that returns a Span.
    static constinit Callsite site{kProtocolTarget, Level::Info, "protocol.connection.connect"};
    // There is no parent to fall back on here, so a disabled site yields a default Span. Callers
    // can still pass it to the emitters below, which take any Span.
    if (!site.enabled()) return Span{};
    const Field f[] = {{"telemetry_event", "protocol.connection.connect"}, {"phase", "connection"},
                       {"operation", "connect"}, {"requested_encryption", requested_encryption},
                       {"fed_auth_required", fed_auth_required}};
    return Span::open(site, f);
}

// Reports under the same phase and operation as connect_span, with a status field added. The
// requested encryption and federated authentication flag are repeated, so the event can be read
// without its span.
void setup_start(const Span& span, std::string_view requested_encryption, bool fed_auth_required) {
    QV_SITE(Info, "protocol.connection.setup.start");
    const Field f[] = {{"telemetry_event", "protocol.connection.setup.start"}, {"phase", "connection"},
                       {"operation", "connect"}, {"status", "started"},
                       {"requested_encryption", requested_encryption}, {"fed_auth_required", fed_auth_required}};
    site.emit(f, span);
}

// Carries the negotiated encryption where setup_start carries the requested one, so comparing the
// two events shows what the negotiation changed. The packet size is in bytes and ms is in whole
// milliseconds.
void setup_completed(const Span& span, std::uint64_t ms, std::string_view negotiated_encryption,
                     std::uint64_t packet_size_bytes) {
    QV_SITE(Info, "protocol.connection.setup.completed");
    const Field f[] = {{"telemetry_event", "protocol.connection.setup.completed"}, {"phase", "connection"},
                       {"operation", "connect"}, {"status", "completed"}, {"connection_elapsed_ms", ms},
                       {"negotiated_encryption", negotiated_encryption}, {"packet_size_bytes", packet_size_bytes}};
    site.emit(f, span);
}

// Goes out at Warn, while the matching start and completed events use Info, so the two kinds have
// separately filtered sites. The category is recorded as given, without mapping or checking.
void setup_failed(const Span& span, std::uint64_t ms, std::string_view error_category) {
    QV_SITE(Warn, "protocol.connection.setup.failed");
    const Field f[] = {{"telemetry_event", "protocol.connection.setup.failed"}, {"phase", "connection"},
                       {"operation", "connect"}, {"status", "failed"}, {"connection_elapsed_ms", ms},
                       {"error_category", error_category}};
    site.emit(f, span);
}

// Uses the phase name prelogin instead of connection, which keeps this step apart from the
// surrounding setup events even when both are attached to the same span.
void prelogin_start(const Span& span, std::string_view requested_encryption, bool fed_auth_required) {
    QV_SITE(Info, "protocol.connection.prelogin.start");
    const Field f[] = {{"telemetry_event", "protocol.connection.prelogin.start"}, {"phase", "prelogin"},
                       {"operation", "prelogin"}, {"status", "started"},
                       {"requested_encryption", requested_encryption}, {"fed_auth_required", fed_auth_required}};
    site.emit(f, span);
}

// Records what the server answered, under keys prefixed with server_, so the values cannot be
// confused with the requested ones in prelogin_start.
void prelogin_completed(const Span& span, std::uint64_t ms, std::string_view server_encryption,
                        bool server_fed_auth_required) {
    QV_SITE(Info, "protocol.connection.prelogin.completed");
    const Field f[] = {{"telemetry_event", "protocol.connection.prelogin.completed"}, {"phase", "prelogin"},
                       {"operation", "prelogin"}, {"status", "completed"}, {"prelogin_elapsed_ms", ms},
                       {"server_encryption", server_encryption},
                       {"server_fed_auth_required", server_fed_auth_required}};
    site.emit(f, span);
}

// The time goes under prelogin_elapsed_ms, the key that prelogin_completed also uses, so both
// outcomes can be measured by one query. Renaming it in one place would split them.
void prelogin_failed(const Span& span, std::uint64_t ms, std::string_view error_category) {
    QV_SITE(Warn, "protocol.connection.prelogin.failed");
    const Field f[] = {{"telemetry_event", "protocol.connection.prelogin.failed"}, {"phase", "prelogin"},
                       {"operation", "prelogin"}, {"status", "failed"}, {"prelogin_elapsed_ms", ms},
                       {"error_category", error_category}};
    site.emit(f, span);
}

Span tls_span(const Span& parent, std::string_view encryption) {
    static constinit Callsite site{kProtocolTarget, Level::Info, "protocol.tls.negotiation"};
    // Falls back to a copy of the parent instead of an empty span, so events emitted on the result
    // still attach to the enclosing span when only this site is disabled.
    if (!site.enabled()) return parent;
    const Field f[] = {{"telemetry_event", "protocol.tls.negotiation"}, {"phase", "tls"}, {"operation", "negotiate"},
                       {"tls_backend", kTlsBackend}, {"encryption", encryption}};
    return Span::open(site, f, parent);
}

// The backend name comes from the constant in tls.hpp, not from the caller, so the TLS events that
// carry it agree on its value.
void tls_start(const Span& span, std::string_view encryption) {
    QV_SITE(Info, "protocol.tls.negotiation.start");
    const Field f[] = {{"telemetry_event", "protocol.tls.negotiation.start"}, {"phase", "tls"},
                       {"operation", "negotiate"}, {"status", "started"}, {"tls_backend", kTlsBackend},
                       {"encryption", encryption}};
    site.emit(f, span);
}

// The encryption text and the tls_used flag are independent inputs. Neither is derived from the
// other here, so the caller has to keep them consistent.
void tls_completed(const Span& span, std::uint64_t ms, std::string_view encryption, bool tls_used) {
    QV_SITE(Info, "protocol.tls.negotiation.completed");
    const Field f[] = {{"telemetry_event", "protocol.tls.negotiation.completed"}, {"phase", "tls"},
                       {"operation", "negotiate"}, {"status", "completed"}, {"tls_elapsed_ms", ms},
                       {"tls_backend", kTlsBackend}, {"encryption", encryption}, {"tls_used", tls_used}};
    site.emit(f, span);
}

// Has no tls_used field, unlike tls_completed. The encryption setting is still included, so a
// failure can be grouped by the mode that was being negotiated.
void tls_failed(const Span& span, std::uint64_t ms, std::string_view encryption, std::string_view error_category) {
    QV_SITE(Warn, "protocol.tls.negotiation.failed");
    const Field f[] = {{"telemetry_event", "protocol.tls.negotiation.failed"}, {"phase", "tls"},
                       {"operation", "negotiate"}, {"status", "failed"}, {"tls_elapsed_ms", ms},
                       {"tls_backend", kTlsBackend}, {"encryption", encryption}, {"error_category", error_category}};
    site.emit(f, span);
}

// Describes configuration rather than progress, so it has its own operation name and carries
// neither a status nor an elapsed time.
void tls_trust_config(const Span& span, std::string_view trust_mode, bool certificate_validation) {
    QV_SITE(Info, "protocol.tls.trust_config");
    const Field f[] = {{"telemetry_event", "protocol.tls.trust_config"}, {"phase", "tls"},
                       {"operation", "configure_trust"}, {"tls_backend", kTlsBackend}, {"trust_mode", trust_mode},
                       {"certificate_validation", certificate_validation}};
    site.emit(f, span);
}

// Takes only the span because its values are fixed by the event itself: after the downgrade
// encryption is reported as off and tls_used as false. It is a Warn event although no error
// category is attached.
void tls_downgraded(const Span& span) {
    QV_SITE(Warn, "protocol.tls.post_login.downgraded");
    const Field f[] = {{"telemetry_event", "protocol.tls.post_login.downgraded"}, {"phase", "tls"},
                       {"operation", "post_login_encryption"}, {"status", "downgraded"}, {"encryption", "off"},
                       {"tls_used", false}, {"downgraded", true}};
    site.emit(f, span);
}

// Takes auth_method before encryption, while the login emitters below take encryption first. Both
// are string views, so swapped arguments compile and would only show up as exchanged field values.
// A disabled site returns the parent, as in tls_span.
Span login_span(const Span& parent, std::string_view auth_method, std::string_view encryption) {
    static constinit Callsite site{kProtocolTarget, Level::Info, "protocol.login.flow"};
    if (!site.enabled()) return parent;
    const Field f[] = {{"telemetry_event", "protocol.login.flow"}, {"phase", "login"}, {"operation", "authenticate"},
                       {"auth_method", auth_method}, {"encryption", encryption}};
    return Span::open(site, f, parent);
}

void login_start(const Span& span, std::string_view encryption, std::string_view auth_method) {
    QV_SITE(Info, "protocol.login.flow.start");
    const Field f[] = {{"telemetry_event", "protocol.login.flow.start"}, {"phase", "login"},
                       {"operation", "authenticate"}, {"status", "started"}, {"encryption", encryption},
                       {"auth_method", auth_method}};
    site.emit(f, span);
}

// Repeats the encryption and authentication method from login_start, so completed logins can be
// grouped by either without joining the two events.
void login_completed(const Span& span, std::uint64_t ms, std::string_view encryption, std::string_view auth_method) {
    QV_SITE(Info, "protocol.login.flow.completed");
    const Field f[] = {{"telemetry_event", "protocol.login.flow.completed"}, {"phase", "login"},
                       {"operation", "authenticate"}, {"status", "completed"}, {"login_elapsed_ms", ms},
                       {"encryption", encryption}, {"auth_method", auth_method}};
    site.emit(f, span);
}

// Three string views stand side by side here, so the compiler cannot catch a wrong order:
// encryption, then auth_method, then error_category.
void login_failed(const Span& span, std::uint64_t ms, std::string_view encryption, std::string_view auth_method,
                  std::string_view error_category) {
    QV_SITE(Warn, "protocol.login.flow.failed");
    const Field f[] = {{"telemetry_event", "protocol.login.flow.failed"}, {"phase", "login"},
                       {"operation", "authenticate"}, {"status", "failed"}, {"login_elapsed_ms", ms},
                       {"encryption", encryption}, {"auth_method", auth_method}, {"error_category", error_category}};
    site.emit(f, span);
}

void sending_packet(std::size_t bytes) {
    // Spelled out because QV_SITE would log to the protocol target, while this line belongs to
    // kConnectionTarget.
    static constinit Callsite site{kConnectionTarget, Level::Trace, "sending_packet"};
    if (!site.enabled()) return;
    // Formatted only after the site check, so a disabled trace costs no string per packet. A size
    // of 4096 gives "Sending a packet (4096 bytes)". The string is a named local and therefore
    // outlives the emit call.
    const std::string message = std::format("Sending a packet ({} bytes)", bytes);
    const Field f[] = {{"message", message}};
    site.emit(f);
}

// Emitted without a span, like sending_packet, so the line carries no connection fields. The text
// is constant and needs no formatting.
void flushing_unhandled_packet() {
    static constinit Callsite site{kConnectionTarget, Level::Warn, "flushing_unhandled_packet"};
    if (!site.enabled()) return;
    const Field f[] = {{"message", "Flushing unhandled packet from the wire. Please consume your streams!"}};
    site.emit(f);
}

}  // namespace quorvel::tds_client::client::telemetry
