#pragma once
// Actions stored in Parquet: classic, multi-part and v2 checkpoints, and sidecar files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/object_store.hpp"

namespace arrow {
class Array;
class StringArray;
}
namespace parquet::arrow {
class FileReader;
}

namespace quorvel::delta::kernel {

// The add actions of one Parquet log file, left in their Arrow columns: reading finds and checks
// the rows that hold an add, and an AddFile is built only for the files asked for. The statistics
// columns, the bulk of a checkpoint, are decoded only by load_statistics(). Large checkpoints
// stay cheap to load this way.
class ParquetAdds {
public:
    ParquetAdds();
    ParquetAdds(ParquetAdds&&) noexcept;
    ParquetAdds& operator=(ParquetAdds&&) noexcept;
    ~ParquetAdds();

    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    std::string_view path(size_t n) const;
    // The file key (see file_key): the recorded path itself when there is no deletion vector and
    // nothing percent-encoded (no copy), else built.
    std::optional<std::string_view> plain_key(size_t n) const;
    std::string key(size_t n) const;
    // Without load_statistics() first, the AddFiles have no statistics.
    AddFile add_file(size_t n) const;
    // Decodes "stats" / "stats_parsed" from the file's bytes, kept in memory since reading.
    Result<void> load_statistics();
    // Keeps, in order, the adds for which keep(n) is true.
    template <class Keep>
    void retain(Keep&& keep) {
        size_t kept = 0;
        for (size_t n = 0; n < rows_.size(); ++n) {
            if (keep(n)) rows_[kept++] = rows_[n];
        }
        rows_.resize(kept);
    }

private:
    friend struct ParquetAddsReader;
    std::string_view path_at(int64_t row) const;
    const arrow::StringArray* utf8_paths_ = nullptr;  // the usual path column type, read directly
    std::string label_;                                // the file, for errors
    std::shared_ptr<parquet::arrow::FileReader> reader_;  // until the statistics are decoded
    std::vector<int> statistics_leaves_;
    std::shared_ptr<arrow::Array> statistics_;  // owns stats_ and stats_parsed_
    std::shared_ptr<arrow::Array> add_;         // owns the other columns below
    const arrow::Array* path_ = nullptr;
    const arrow::Array* partition_values_ = nullptr;
    const arrow::Array* size_ = nullptr;
    const arrow::Array* modification_time_ = nullptr;
    const arrow::Array* data_change_ = nullptr;
    const arrow::Array* stats_ = nullptr;
    const arrow::Array* stats_parsed_ = nullptr;
    const arrow::Array* deletion_vector_ = nullptr;
    const arrow::Array* base_row_id_ = nullptr;
    const arrow::Array* default_row_commit_version_ = nullptr;
    std::vector<int64_t> rows_;
};

// One Parquet log file: its adds in columns, every other action converted.
struct ParquetActions {
    ActionBatch actions;  // `adds` stays empty
    ParquetAdds adds;
};

// Reads the action columns of one Parquet log file (the statistics columns wait for
// load_statistics()). When an add has no "stats" text but the file has "stats_parsed", the parsed
// statistics are turned back into their JSON text (when the add is built).
Result<ParquetActions> read_parquet_action_columns(const ObjectStore& store, std::string_view key, ParseOptions options = {});
// The same, with every add built.
Result<ActionBatch> read_parquet_actions(const ObjectStore& store, std::string_view key, ParseOptions options = {});

}  // namespace quorvel::delta::kernel
