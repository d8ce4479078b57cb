#pragma once
// Which log files make up a version: the newest complete checkpoint at or below it, and the
// commits after that checkpoint, without gaps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "table_formats/delta/kernel/object_store.hpp"

namespace quorvel::delta::kernel {

enum class LogFileKind { Commit, ClassicCheckpoint, MultiPartCheckpoint, UuidCheckpoint, Compaction, Crc };

struct LogFile {
    std::string key;   // store key
    std::string name;  // file name inside _delta_log
    uint64_t version = 0;
    LogFileKind kind = LogFileKind::Commit;
    uint32_t part = 0, parts = 0;  // multi-part checkpoints
    bool json = false;             // UUID checkpoints in JSON
    uint64_t size = 0;
};

// Parses a _delta_log file name; none for names that are not log files.
std::optional<LogFile> parse_log_file_name(std::string_view name);
std::string padded_version(uint64_t version, int width = 20);

struct LogSegment {
    std::string log_dir;  // store key of _delta_log/, ending in '/'
    uint64_t version = 0;
    std::vector<LogFile> checkpoint;  // the parts of the chosen checkpoint, in part order; empty: none
    std::vector<LogFile> commits;     // ascending, contiguous up to version
    std::optional<uint64_t> checkpoint_version() const {
        if (checkpoint.empty()) return std::nullopt;
        return checkpoint.front().version;
    }
};

Result<LogSegment> build_log_segment(const Engine& engine, std::optional<uint64_t> version);

}  // namespace quorvel::delta::kernel
