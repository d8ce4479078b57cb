#pragma once
// Loading a Delta source: a request (name, location, version, storage options) becomes the table's
// snapshot with its normalised URL and the storage options that apply.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/core_error.hpp"
#include "support/cancellation.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"
#include "table_formats/delta/s3_options.hpp"

namespace arrow {
class Schema;
}

namespace quorvel::delta {

using report::CoreError;

struct DeltaSourceRequest {
  std::optional<std::uint64_t> version;
  std::string source_name;
  std::string source_uri;
  StorageOptions storage_options;
  // Once cancelled, the store's request in flight ends and the load fails.
  std::optional<support::CancellationToken> cancellation = std::nullopt;

  DeltaSourceRequest with_storage_options(StorageOptions options) && {
    storage_options = std::move(options);
    return std::move(*this);
  }
};

struct LoadedDeltaSource {
  std::string source_name;
  std::string source_uri;  // as requested
  std::string table_uri;   // normalised, ends with "/", not redacted
  std::shared_ptr<const kernel::Snapshot> snapshot;
  StorageOptions storage_options;  // effective
};

inline constexpr std::string_view kS3CredentialHint =
    "S3 credential hint: no explicit S3 credentials were supplied through storage_options; local shells may need "
    "explicit AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, optional AWS_SESSION_TOKEN, and AWS_REGION.";

// Emits "source_loading.started" / ".completed" / ".failed" (no event when the name is refused).
std::expected<LoadedDeltaSource, CoreError> load_delta_source(DeltaSourceRequest request);

// The same with the environment given (tests; load_delta_source passes environment_snapshot()).
std::expected<LoadedDeltaSource, CoreError> load_delta_source(
    DeltaSourceRequest request, const std::vector<std::pair<std::string, std::string>>& environment);

std::expected<std::string, CoreError> normalize_table_location(std::string_view location);

// The snapshot's logical Arrow schema, partition columns included.
std::expected<std::shared_ptr<arrow::Schema>, CoreError> delta_source_arrow_schema(const LoadedDeltaSource& source);

// The reason of a snapshot failure: "snapshot could not be loaded: " + the cause split at white space,
// URL words redacted, other words escaped; the credential hint when `hint` is set.
std::string snapshot_failure_reason(std::string_view cause, bool hint);

}  // namespace quorvel::delta
