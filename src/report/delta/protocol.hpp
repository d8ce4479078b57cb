#pragma once
// The protocol of a Delta source's snapshot as the preflight found it. The preflight fills it; the
// source scan report shows it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::report {

struct DeltaProtocolReport {
  std::string source_name;
  std::string table_uri;  // already redacted (redact_uri)
  std::vector<std::string> reader_features;
  std::vector<std::string> writer_features;
  std::uint64_t snapshot_version = 0;
  std::int32_t min_reader_version = 0;
  std::int32_t min_writer_version = 0;
  friend bool operator==(const DeltaProtocolReport&, const DeltaProtocolReport&) = default;
};

// {"min_reader_version", "min_writer_version", "reader_features", "snapshot_version", "source_name",
//  "table_uri", "writer_features"}
nlohmann::json protocol_report_to_json(const DeltaProtocolReport& report);

}  // namespace quorvel::report
