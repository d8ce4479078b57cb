/*
 * Holds the running figures of a bulk load together with the span its events are attached to.
 * start sets the fixed facts of the load, the non-const methods move the counters, and the const
 * ones just report them.
 */
#pragma once
// Counters and telemetry of one bulk load. Counters saturate instead of wrapping.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "observability/log.hpp"
#include "tds_client/tds/error.hpp"

namespace quorvel::tds_client::client {

struct BulkLoadStats {
    // Starts true with a count of 0, so add_rows counts from the first row on.
    bool row_count_known = true;
    std::uint64_t row_count = 0;
    std::uint64_t write_packets_call_count = 0;
    std::uint64_t packet_count = 0;
    std::uint64_t packet_payload_bytes = 0;
    std::uint64_t packet_header_bytes = 0;
    std::uint64_t max_packet_payload_bytes = 0;
    std::uint64_t final_packet_payload_bytes = 0;
    std::uint64_t max_buffered_bytes_before_write = 0;
    std::uint64_t buffered_bytes_after_last_write = 0;
    std::uint64_t column_count = 0;
    std::uint64_t packet_payload_limit_bytes = 0;
    bool direct_packet_writes = false;
    // Stays default-constructed when the request span's site is disabled.
    observability::Span span;

    // Opens the request span, zeroes the counters and emits request.start.
    static BulkLoadStats start(std::uint64_t column_count, std::uint64_t packet_payload_limit, bool direct_packet);

    void add_rows(std::uint64_t n);
    void record_write_call(std::uint64_t buffered_payload_bytes);
    void record_packet(std::uint64_t payload_bytes, std::uint64_t header_bytes, bool final_packet);
    void flush_completed(std::chrono::nanoseconds elapsed) const;
    void flush_failed(std::chrono::nanoseconds elapsed, const tds::TdsError& error) const;
    void request_completed(std::chrono::nanoseconds elapsed) const;
    void request_failed(std::chrono::nanoseconds elapsed, const tds::TdsError& error) const;

    // Worked out from the flag at each call; the view points at a string literal, so it stays
    // valid after the object is gone.
    std::string_view protocol_path() const { return direct_packet_writes ? "direct_packet" : "framed"; }
};

}  // namespace quorvel::tds_client::client
