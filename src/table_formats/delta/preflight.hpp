#pragma once
// The protocol preflight: report a loaded source's protocol and refuse what the scans cannot read
// (a reader version outside 1..3, a reader feature other than the three the scans implement).
#include <expected>
#include <string_view>

#include "report/core_error.hpp"
#include "report/delta/protocol.hpp"
#include "table_formats/delta/source.hpp"

namespace quorvel::delta {

using report::DeltaProtocolReport;

// Byte for byte, case included.
inline constexpr std::string_view kPreflightReaderFeatures[] = {"deletionVectors", "columnMapping", "timestampNtz"};

// Emits "protocol_preflight.started" and ".completed" or ".failed".
std::expected<DeltaProtocolReport, CoreError> run_protocol_preflight(const LoadedDeltaSource& source);
std::expected<DeltaProtocolReport, CoreError> preflight_delta_protocol(const LoadedDeltaSource& source);

// The same checks over a protocol and the identity of its source (no snapshot needed).
std::expected<DeltaProtocolReport, CoreError> preflight_protocol(const kernel::Protocol& protocol,
                                                                 std::string_view source_name,
                                                                 std::string_view table_uri,
                                                                 std::uint64_t snapshot_version);

}  // namespace quorvel::delta
