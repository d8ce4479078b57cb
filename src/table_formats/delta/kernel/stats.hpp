#pragma once
// Per-file statistics (the add action's "stats" JSON text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "table_formats/delta/kernel/error.hpp"

namespace quorvel::delta::kernel {

// numRecords of a statistics text: none when the text is not a JSON object, lacks numRecords,
// repeats it, or holds anything but a non-negative integer there.
std::optional<uint64_t> stats_num_records(std::string_view stats_json);

// The per-column statistics; columns are addressed by physical name paths.
struct FileStatistics {
    uint64_t num_records = 0;
    bool tight_bounds = true;
    nlohmann::json min_values = nlohmann::json::object();
    nlohmann::json max_values = nlohmann::json::object();
    nlohmann::json null_count = nlohmann::json::object();

    const nlohmann::json* min(const std::vector<std::string>& path) const;
    const nlohmann::json* max(const std::vector<std::string>& path) const;
    std::optional<int64_t> nulls(const std::vector<std::string>& path) const;
};

Result<FileStatistics> parse_file_statistics(std::string_view stats_json);

}  // namespace quorvel::delta::kernel
