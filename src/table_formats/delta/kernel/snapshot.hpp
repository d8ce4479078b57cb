#pragma once
// A table at one version: its protocol, metadata, schema and active files, from log replay over
// the newest usable checkpoint and the commits after it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/object_store.hpp"
#include "table_formats/delta/kernel/schema.hpp"

namespace arrow {
class Schema;
class Scalar;
}

namespace quorvel::delta::kernel {

struct LoadOptions {
    // Refuse tables whose reader version or reader features this library does not implement.
    // Callers that run their own protocol check (and want to report it) turn this off.
    bool require_read_support = true;
};

class Snapshot {
public:
    static Result<std::shared_ptr<const Snapshot>> load(std::shared_ptr<const Engine> engine,
                                                        std::optional<uint64_t> version, LoadOptions options = {});

    uint64_t version() const { return version_; }
    const Url& table_root() const { return engine_->table_root; }
    const std::shared_ptr<const Engine>& engine() const { return engine_; }
    const Protocol& protocol() const { return protocol_; }
    const Metadata& metadata() const { return metadata_; }
    // The logical schema as recorded (a struct type), partition columns included.
    const DataTypePtr& schema() const { return schema_; }
    const std::vector<std::string>& partition_columns() const { return metadata_.partition_columns; }
    ColumnMappingMode column_mapping_mode() const { return column_mapping_mode_; }
    // Active logical files: checkpoint files first, then the commits' additions in commit order.
    // Checkpoint files stay in their Arrow columns until the first call builds this list.
    const std::vector<AddFile>& files() const;
    // The number of active files, without building the list.
    size_t num_files() const { return num_files_; }
    const std::map<std::string, Txn>& transactions() const { return txns_; }
    const std::map<std::string, DomainMetadata>& domains() const { return domains_; }
    std::optional<int64_t> in_commit_timestamp() const { return in_commit_timestamp_; }
    std::optional<uint64_t> checkpoint_version() const { return checkpoint_version_; }

    // The logical Arrow schema (partition columns at their places, field ids under column mapping).
    Result<std::shared_ptr<arrow::Schema>> arrow_schema() const;

    // The top-level field of a partition column (by logical name).
    Result<const StructField*> partition_field(std::string_view column) const;
    // A file's partition values, typed, in partition column order, keyed by logical name. A value
    // the log lacks is null.
    Result<std::vector<std::pair<std::string, std::shared_ptr<arrow::Scalar>>>> partition_values(const AddFile& file) const;

private:
    std::shared_ptr<const Engine> engine_;
    uint64_t version_ = 0;
    Protocol protocol_;
    Metadata metadata_;
    DataTypePtr schema_;
    ColumnMappingMode column_mapping_mode_ = ColumnMappingMode::None;
    struct PendingFiles;
    mutable std::shared_ptr<PendingFiles> pending_files_;  // released once files_ is built
    mutable std::once_flag files_built_;
    mutable std::vector<AddFile> files_;
    size_t num_files_ = 0;
    std::map<std::string, Txn> txns_;
    std::map<std::string, DomainMetadata> domains_;
    std::optional<int64_t> in_commit_timestamp_;
    std::optional<uint64_t> checkpoint_version_;
};

// Column mapping as the protocol and table properties ask for it.
Result<ColumnMappingMode> column_mapping_mode(const Protocol& protocol, const Metadata& metadata);

}  // namespace quorvel::delta::kernel
