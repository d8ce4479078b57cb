#pragma once
// A scan of a snapshot: the columns to produce, an optional predicate, and the files to read with
// everything a reader needs for each (size, statistics, partition values, deletion vector, and the
// transform from the file's physical columns to the scan's logical columns).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "table_formats/delta/kernel/expression.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"

namespace arrow {
class Scalar;
class Schema;
}  // namespace arrow

namespace quorvel::delta::kernel {

struct ScanFile {
    std::string path;  // as the log records it (a URI reference relative to the table root)
    int64_t size = 0;
    int64_t modification_time = 0;
    std::optional<uint64_t> num_records;  // from valid statistics only
    std::optional<std::string> stats;     // the statistics text
    // Partition values by logical column name: the recorded text, and typed.
    std::map<std::string, std::optional<std::string>> partition_values;
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Scalar>>> typed_partition_values;
    std::optional<DeletionVectorDescriptor> deletion_vector;
    // Physical batch -> logical batch (see apply_transform); null when they are the same.
    ExprPtr transform;
};

class Scan {
public:
    const std::shared_ptr<const Snapshot>& snapshot() const { return snapshot_; }
    // Columns the scan produces (logical names, partition columns included where selected).
    const std::shared_ptr<arrow::Schema>& logical_schema() const { return logical_schema_; }
    // Columns read from each data file: the selected non-partition columns under their physical
    // names, with Parquet field ids under column mapping.
    const std::shared_ptr<arrow::Schema>& physical_schema() const { return physical_schema_; }
    // The predicate over logical names, as given; null without one.
    const ExprPtr& predicate() const { return predicate_; }
    // The predicate's top-level conjuncts that read only data columns, over physical names; what
    // a reader may evaluate on physical batches. Null when there is none.
    const ExprPtr& physical_predicate() const { return physical_predicate_; }
    bool uses_statistics() const { return use_statistics_; }

    // The files that may hold matching rows, in snapshot order. Partition values always prune;
    // statistics prune only in the statistics-aware form.
    Result<std::vector<ScanFile>> scan_files() const;

private:
    friend class ScanBuilder;
    std::shared_ptr<const Snapshot> snapshot_;
    std::vector<const StructField*> fields_;  // selected top-level fields, in output order
    std::shared_ptr<arrow::Schema> logical_schema_;
    std::shared_ptr<arrow::Schema> physical_schema_;
    ExprPtr predicate_;
    ExprPtr physical_predicate_;
    bool use_statistics_ = false;
};

class ScanBuilder {
public:
    explicit ScanBuilder(std::shared_ptr<const Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}
    // Top-level logical column names, in output order; default: the whole schema.
    ScanBuilder& with_columns(std::vector<std::string> names) {
        columns_ = std::move(names);
        return *this;
    }
    ScanBuilder& with_predicate(ExprPtr predicate) {
        predicate_ = std::move(predicate);
        return *this;
    }
    // Also skip files by their data-column statistics (min, max, null count).
    ScanBuilder& with_statistics(bool enabled) {
        use_statistics_ = enabled;
        return *this;
    }
    Result<std::shared_ptr<const Scan>> build() const;

private:
    std::shared_ptr<const Snapshot> snapshot_;
    std::optional<std::vector<std::string>> columns_;
    ExprPtr predicate_;
    bool use_statistics_ = false;
};

}  // namespace quorvel::delta::kernel
