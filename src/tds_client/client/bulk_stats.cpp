/*
 * Keeps the running figures of one bulk load and reports them as telemetry events tied to a single
 * request span. start builds the object and opens the span; the add and record methods then update
 * the counters as rows and packets go by, and the flush and request methods read them to emit the
 * closing events. Each event has a static call site of its own, and its fields are built only when
 * that site is enabled, while the counting goes on regardless. Completed and failed variants share
 * a helper and differ in level, status and error category.
 */
#include "tds_client/client/bulk_stats.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "tds_client/client/observability/telemetry.hpp"

namespace quorvel::tds_client::client {

using observability::Callsite;
using observability::Field;
using observability::Level;
using telemetry::kProtocolTarget;

namespace {

// Compares a with max - b, which cannot wrap, before adding. With b = 10 and a = max - 5, a is
// above max - 10, so the result is max, where a plain addition would wrap round to 4.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rounds down to whole milliseconds: 1,999,999 ns gives 1. A negative duration gives 0, because
// the cast to unsigned would turn a negative count into a huge one.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

BulkLoadStats BulkLoadStats::start(std::uint64_t column_count, std::uint64_t packet_payload_limit,
                                   bool direct_packet) {
    BulkLoadStats stats;
    stats.column_count = column_count;
    stats.packet_payload_limit_bytes = packet_payload_limit;
    stats.direct_packet_writes = direct_packet;
    static constinit Callsite span_site{kProtocolTarget, Level::Info, "protocol.bulk_load.request"};
    // With this site disabled, stats.span stays default-constructed, and the later events are
    // still emitted with it.
    if (span_site.enabled()) {
        const Field f[] = {{"telemetry_event", "protocol.bulk_load.request"}, {"phase", "bulk_load"},
                           {"operation", "request"}, {"column_count", column_count},
                           {"packet_payload_limit_bytes", packet_payload_limit}};
        stats.span = observability::Span::open(span_site, f);
    }
    // Checked separately from the span site, and emitted after the span is opened so that the
    // event can be attached to it.
    static constinit Callsite site{kProtocolTarget, Level::Info, "protocol.bulk_load.request.start"};
    if (site.enabled()) {
        const Field f[] = {{"telemetry_event", "protocol.bulk_load.request.start"}, {"phase", "bulk_load"},
                           {"operation", "request"}, {"status", "started"}, {"column_count", column_count},
                           {"packet_payload_limit_bytes", packet_payload_limit},
                           {"protocol_path", stats.protocol_path()}, {"direct_packet_writes", direct_packet}};
        site.emit(f, stats.span);
    }
    return stats;
}

void BulkLoadStats::add_rows(std::uint64_t n) {
    // Once row_count_known is false, rows are no longer counted and the request events leave
    // row_count out.
    if (row_count_known) row_count = sat_add(row_count, n);
}

void BulkLoadStats::record_write_call(std::uint64_t buffered) {
    write_packets_call_count = sat_add(write_packets_call_count, 1);
    // The buffered amount is a level, not something to add up, so just its peak is kept: calls
    // with 100, 400 and 200 leave 400.
    max_buffered_bytes_before_write = std::max(max_buffered_bytes_before_write, buffered);
}

// The counters change before the site is checked, so the totals in the flush and request events
// stay right even when the per-packet event is disabled.
void BulkLoadStats::record_packet(std::uint64_t payload, std::uint64_t header, bool final_packet) {
    packet_count = sat_add(packet_count, 1);
    packet_payload_bytes = sat_add(packet_payload_bytes, payload);
    packet_header_bytes = sat_add(packet_header_bytes, header);
    max_packet_payload_bytes = std::max(max_packet_payload_bytes, payload);
    // Stays 0 until a packet is flagged as final.
    if (final_packet) final_packet_payload_bytes = payload;
    static constinit Callsite site{kProtocolTarget, Level::Info, "protocol.bulk_load.packet.written"};
    if (!site.enabled()) return;
    // The payload and header fields here are the sizes of this one packet. The flush and request
    // events use the same two names for running totals, so the values must not be compared across
    // events.
    const Field f[] = {{"telemetry_event", "protocol.bulk_load.packet.written"}, {"phase", "bulk_load"},
                       {"operation", "write_packet"}, {"status", "completed"}, {"packet_payload_bytes", payload},
                       {"packet_header_bytes", header}, {"packet_bytes", sat_add(payload, header)},
                       {"packet_payload_limit_bytes", packet_payload_limit_bytes},
                       {"protocol_path", protocol_path()}, {"direct_packet_writes", direct_packet_writes},
                       {"final_packet", final_packet}};
    site.emit(f, span);
}

namespace {

// Expects the caller to have checked that the site is enabled. A null error marks the success
// variant, and error_category is then absent rather than empty.
void emit_flush(const BulkLoadStats& s, const Callsite& site, std::string_view name, std::string_view status,
                std::chrono::nanoseconds elapsed, const tds::TdsError* error) {
    // A vector rather than the fixed array used for the other events, because one more field may
    // be appended.
    std::vector<Field> f = {{"telemetry_event", name},
                            {"phase", "bulk_load"},
                            {"operation", "flush"},
                            {"status", status},
                            {"flush_elapsed_ms", whole_ms(elapsed)},
                            {"packet_count", s.packet_count},
                            {"packet_payload_bytes", s.packet_payload_bytes},
                            {"packet_header_bytes", s.packet_header_bytes},
                            {"protocol_path", s.protocol_path()},
                            {"direct_packet_writes", s.direct_packet_writes}};
    if (error != nullptr) f.push_back({"error_category", error->category()});
    site.emit(f, s.span);
}

void emit_request(const BulkLoadStats& s, const Callsite& site, std::string_view name, std::string_view status,
                  std::chrono::nanoseconds elapsed, const tds::TdsError* error) {
    std::vector<Field> f = {{"telemetry_event", name},
                            {"phase", "bulk_load"},
                            {"operation", "request"},
                            {"status", status},
                            {"request_elapsed_ms", whole_ms(elapsed)},
                            {"column_count", s.column_count},
                            {"row_count_known", s.row_count_known}};
    // Left out when unknown, so that a partial count is not taken for the real one;
    // row_count_known is sent in either case.
    if (s.row_count_known) f.push_back({"row_count", s.row_count});
    const Field rest[] = {{"packet_count", s.packet_count},
                          {"packet_payload_bytes", s.packet_payload_bytes},
                          {"packet_header_bytes", s.packet_header_bytes},
                          {"max_packet_payload_bytes", s.max_packet_payload_bytes},
                          {"final_packet_payload_bytes", s.final_packet_payload_bytes},
                          {"write_packets_call_count", s.write_packets_call_count},
                          {"max_buffered_bytes_before_write", s.max_buffered_bytes_before_write},
                          {"buffered_bytes_after_last_write", s.buffered_bytes_after_last_write},
                          {"packet_payload_limit_bytes", s.packet_payload_limit_bytes},
                          {"protocol_path", s.protocol_path()},
                          {"direct_packet_writes", s.direct_packet_writes}};
    // The fixed fields go in after the optional row_count, and error_category comes last if there
    // is one.
    f.insert(f.end(), std::begin(rest), std::end(rest));
    if (error != nullptr) f.push_back({"error_category", error->category()});
    site.emit(f, s.span);
}

}  // namespace

// Reads the counters without resetting them, so a request event emitted later still covers the
// load from its start.
void BulkLoadStats::flush_completed(std::chrono::nanoseconds elapsed) const {
    static constinit Callsite site{kProtocolTarget, Level::Info, "protocol.bulk_load.flush.completed"};
    if (site.enabled()) emit_flush(*this, site, "protocol.bulk_load.flush.completed", "completed", elapsed, nullptr);
}

// Failures are reported at Warn and completions at Info, so that a level filter can tell them
// apart.
void BulkLoadStats::flush_failed(std::chrono::nanoseconds elapsed, const tds::TdsError& error) const {
    static constinit Callsite site{kProtocolTarget, Level::Warn, "protocol.bulk_load.flush.failed"};
    if (site.enabled()) emit_flush(*this, site, "protocol.bulk_load.flush.failed", "failed", elapsed, &error);
}

void BulkLoadStats::request_completed(std::chrono::nanoseconds elapsed) const {
    static constinit Callsite site{kProtocolTarget, Level::Info, "protocol.bulk_load.request.completed"};
    if (site.enabled())
        emit_request(*this, site, "protocol.bulk_load.request.completed", "completed", elapsed, nullptr);
}

// Carries the same counters as the completed event, which shows how far the load had got when it
// failed.
void BulkLoadStats::request_failed(std::chrono::nanoseconds elapsed, const tds::TdsError& error) const {
    static constinit Callsite site{kProtocolTarget, Level::Warn, "protocol.bulk_load.request.failed"};
    if (site.enabled()) emit_request(*this, site, "protocol.bulk_load.request.failed", "failed", elapsed, &error);
}

}  // namespace quorvel::tds_client::client
