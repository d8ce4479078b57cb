#pragma once
// The log's actions, as the reader needs them. Unknown actions and fields are ignored, as the
// protocol requires of readers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table_formats/delta/kernel/error.hpp"

namespace quorvel::delta::kernel {

struct Protocol {
    int32_t min_reader_version = 0;
    int32_t min_writer_version = 0;
    std::optional<std::vector<std::string>> reader_features;
    std::optional<std::vector<std::string>> writer_features;
};

struct Format {
    std::string provider = "parquet";
    std::map<std::string, std::string> options;
};

struct Metadata {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    Format format;
    std::string schema_string;
    std::vector<std::string> partition_columns;
    std::optional<int64_t> created_time;
    std::map<std::string, std::string> configuration;
};

struct DeletionVectorDescriptor {
    char storage_type = 0;  // 'u', 'i' or 'p'
    std::string path_or_inline_dv;
    std::optional<int32_t> offset;
    int32_t size_in_bytes = 0;
    int64_t cardinality = 0;

    // "<storageType><pathOrInlineDv>[@<offset>]": part of a logical file's key.
    std::string unique_id() const;
};

// Partition values as the log records them: column (physical name) to text, or null.
using PartitionValueMap = std::map<std::string, std::optional<std::string>, std::less<>>;

struct AddFile {
    std::string path;  // URI reference as recorded (percent-encoded)
    PartitionValueMap partition_values;
    int64_t size = 0;
    int64_t modification_time = 0;
    bool data_change = true;
    std::optional<std::string> stats;  // JSON text
    std::optional<DeletionVectorDescriptor> deletion_vector;
    std::optional<int64_t> base_row_id;
    std::optional<int64_t> default_row_commit_version;
    std::optional<std::string> clustering_provider;
};

struct RemoveFile {
    std::string path;
    std::optional<DeletionVectorDescriptor> deletion_vector;
    std::optional<int64_t> deletion_timestamp;
    bool data_change = true;
};

struct Txn {
    std::string app_id;
    int64_t version = 0;
    std::optional<int64_t> last_updated;
};

struct DomainMetadata {
    std::string domain;
    std::string configuration;
    bool removed = false;
};

struct Sidecar {
    std::string path;
    int64_t size_in_bytes = 0;
    int64_t modification_time = 0;
};

struct CheckpointMetadata {
    int64_t version = 0;
};

// The logical file key: the decoded path plus the deletion vector's unique id.
std::string file_key(std::string_view path, const std::optional<DeletionVectorDescriptor>& dv);

// All actions of one log file (a commit, a JSON checkpoint, a Parquet checkpoint or sidecar).
struct ActionBatch {
    std::optional<Protocol> protocol;
    std::optional<Metadata> metadata;
    std::vector<AddFile> adds;
    std::vector<RemoveFile> removes;
    std::vector<Txn> txns;
    std::vector<DomainMetadata> domains;
    std::vector<Sidecar> sidecars;
    std::optional<CheckpointMetadata> checkpoint_metadata;
    std::optional<int64_t> in_commit_timestamp;
};

struct ParseOptions {
    bool keep_removes = true;  // checkpoints' removes are tombstones a snapshot read never needs
};

// Newline-delimited JSON actions. `label` names the file in errors.
Result<ActionBatch> parse_json_actions(std::string_view content, std::string_view label, ParseOptions options = {});

}  // namespace quorvel::delta::kernel
