/*
 * Turns the statistics text of an add action into a record count and per-column lookups. The text
 * is read twice: a streaming simdjson pass first walks every top-level field and extracts the
 * count, and only if that succeeds does nlohmann build the tree from which bounds and null counts
 * are moved out. Lookups then walk those trees by path. min and max return pointers into the
 * FileStatistics object, so a result must not outlive it.
 */
#include "table_formats/delta/kernel/stats.hpp"

#include <simdjson.h>

namespace quorvel::delta::kernel {
namespace {

// A missing step, a step into something that is not an object and a JSON null at the end all give
// nullptr, so callers see a single "unknown" answer. An empty path gives the root itself.
const nlohmann::json* walk(const nlohmann::json& root, const std::vector<std::string>& path) {
    const nlohmann::json* node = &root;
    for (const auto& part : path) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(part);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node->is_null() ? nullptr : node;
}

}  // namespace

std::optional<uint64_t> stats_num_records(std::string_view stats_json) {
    namespace od = simdjson::ondemand;
    // simdjson may read past the end of its input, so the text is copied into a buffer with the
    // padding it needs.
    simdjson::padded_string padded(stats_json);
    od::parser parser;
    std::optional<uint64_t> found;
    bool repeated = false;
    auto doc = parser.iterate(padded);
    if (doc.error()) return std::nullopt;
    od::object obj;
    if (doc.get_object().get(obj)) return std::nullopt;
    for (auto field : obj) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return std::nullopt;
        od::value value;
        if (field.value().get(value)) return std::nullopt;
        if (key == "numRecords") {
            // The tree parse keeps just one of several equal keys without complaint, so a
            // duplicate can be noticed only in this pass.
            if (found) repeated = true;
            uint64_t n = 0;
            if (value.get_uint64().get(n)) return std::nullopt;
            found = n;
        } else {
            // Walk the value so that malformed JSON anywhere makes the statistics invalid.
            std::string_view raw;
            if (value.raw_json().get(raw)) return std::nullopt;
        }
    }
    if (repeated) return std::nullopt;
    bool at_end = doc.at_end();
    if (!at_end) return std::nullopt;
    return found;
}

const nlohmann::json* FileStatistics::min(const std::vector<std::string>& path) const { return walk(min_values, path); }
const nlohmann::json* FileStatistics::max(const std::vector<std::string>& path) const { return walk(max_values, path); }

std::optional<int64_t> FileStatistics::nulls(const std::vector<std::string>& path) const {
    const nlohmann::json* n = walk(null_count, path);
    // A count written as 3.0 is a float to nlohmann and gives none.
    if (!n || !n->is_number_integer()) return std::nullopt;
    return n->get<int64_t>();
}

Result<FileStatistics> parse_file_statistics(std::string_view stats_json) {
    auto num = stats_num_records(stats_json);
    if (!num) return fail(ErrorKind::InvalidLog, "statistics without a valid numRecords");
    auto j = nlohmann::json::parse(stats_json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(ErrorKind::InvalidLog, "statistics are not a JSON object");
    FileStatistics s;
    s.num_records = *num;
    // A member that is absent or of the wrong type leaves the default in place: tight bounds true,
    // the three maps empty objects.
    if (auto it = j.find("tightBounds"); it != j.end() && it->is_boolean()) s.tight_bounds = it->get<bool>();
    if (auto it = j.find("minValues"); it != j.end() && it->is_object()) s.min_values = std::move(*it);
    if (auto it = j.find("maxValues"); it != j.end() && it->is_object()) s.max_values = std::move(*it);
    if (auto it = j.find("nullCount"); it != j.end() && it->is_object()) s.null_count = std::move(*it);
    return s;
}

}  // namespace quorvel::delta::kernel
