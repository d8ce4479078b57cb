#pragma once
// The ObjectStore over S3. Store keys are "s3://bucket/<object key>" with the key escaped as a URL
// path (S3Client::display), so that every message naming a key names the bucket too and shows the
// key as a location would write it.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/cancellation.hpp"
#include "table_formats/delta/kernel/object_store.hpp"

namespace quorvel::delta::kernel::s3 {

// For "s3", "s3a" and https S3 locations (see store_config.hpp); other locations are refused.
// Every request observes `cancellation`.
Result<std::shared_ptr<ObjectStore>> make_s3_object_store(
    const Url& root, const std::map<std::string, std::string>& options,
    std::optional<support::CancellationToken> cancellation = std::nullopt);

}  // namespace quorvel::delta::kernel::s3
