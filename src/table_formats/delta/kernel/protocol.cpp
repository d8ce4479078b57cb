/*
 * Compares a table's protocol with what this reader can handle. check_read_supported gates on the
 * version first, then, for version 3, tests the listed features against a fixed set of names.
 * protocol_has_reader_feature instead tells what the table itself declares, without consulting
 * that set.
 */
#include "table_formats/delta/kernel/protocol.hpp"

#include <algorithm>

namespace quorvel::delta::kernel {

const std::vector<std::string>& supported_reader_features() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string> names = {
        "columnMapping", "deletionVectors", "timestampNtz", "typeWidening", "typeWidening-preview",
        "v2Checkpoint", "vacuumProtocolCheck",
    };
    return names;
}

bool is_supported_reader_feature(std::string_view name) {
    const auto& names = supported_reader_features();
    return std::find(names.begin(), names.end(), name) != names.end();
}

Result<void> check_read_supported(const Protocol& protocol) {
    int32_t v = protocol.min_reader_version;
    if (v < 1 || v > 3) {
        return fail(ErrorKind::Unsupported,
                    "unsupported Delta minReaderVersion " + std::to_string(v) + " (this reader supports 1 to 3)");
    }
    // Versions 1 and 2 pass without a look at reader_features. At version 3 an absent list is an
    // error, but an empty one passes.
    if (v == 3) {
        if (!protocol.reader_features) {
            return fail(ErrorKind::InvalidLog, "protocol has minReaderVersion 3 but no readerFeatures");
        }
        for (const auto& f : *protocol.reader_features) {
            if (!is_supported_reader_feature(f)) {
                return fail(ErrorKind::Unsupported, "unsupported Delta reader feature '" + f + "'");
            }
        }
    }
    return {};
}

bool protocol_has_reader_feature(const Protocol& protocol, std::string_view name) {
    // Version 2 implies column mapping without a list: there "columnMapping" is true, while
    // "deletionVectors" still depends on reader_features.
    if (protocol.min_reader_version == 2 && name == "columnMapping") return true;
    if (protocol.reader_features) {
        const auto& f = *protocol.reader_features;
        if (std::find(f.begin(), f.end(), name) != f.end()) return true;
    }
    return false;
}

}  // namespace quorvel::delta::kernel
