#pragma once
// Protocol versions and table features: what this reader can read.
#include <string>
#include <string_view>
#include <vector>

#include "table_formats/delta/kernel/actions.hpp"

namespace quorvel::delta::kernel {

// The reader features this library implements (log replay, schema, scan metadata, deletion vectors).
const std::vector<std::string>& supported_reader_features();
bool is_supported_reader_feature(std::string_view name);

// Fails with Unsupported naming the first unsupported reader version or feature.
Result<void> check_read_supported(const Protocol& protocol);

// Whether a feature is listed (reader or writer list) or implied by the legacy versions.
bool protocol_has_reader_feature(const Protocol& protocol, std::string_view name);

}  // namespace quorvel::delta::kernel
