/*
 * Works out which files of a table's log directory are needed to rebuild one version.
 * build_log_segment reads the checkpoint hint, lists the directory and lets parse_log_file_name
 * turn each key into a LogFile. choose_checkpoint then picks the newest complete checkpoint at or
 * below the target, and the commits after it are collected one version at a time. A gap in those
 * commits is an error, whose text also names the checkpoints that were passed over as incomplete.
 */
#include "table_formats/delta/kernel/log_segment.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>

namespace quorvel::delta::kernel {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that all_digits accepted. A 10-digit part number always fits in 64 bits, so its
// range can be checked after the conversion.
uint64_t to_u64(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

struct LastCheckpointHint {
    uint64_t version = 0;
    std::optional<uint64_t> parts;
};

// A missing or unreadable _last_checkpoint is only a lost shortcut: the listing still finds
// every checkpoint.
std::optional<LastCheckpointHint> read_last_checkpoint(const ObjectStore& store, const std::string& log_dir) {
    auto content = store.read(log_dir + "_last_checkpoint");
    if (!content) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    auto j = nlohmann::json::parse(*content, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto v = j.find("version");
    // The sign test also turns away unsigned values beyond the signed range: 9223372036854775808
    // reads as negative here.
    if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() < 0) return std::nullopt;
    LastCheckpointHint hint;
    hint.version = v->get<uint64_t>();
    auto p = j.find("parts");
    if (p != j.end() && p->is_number_integer() && p->get<int64_t>() > 0) hint.parts = p->get<uint64_t>();
    return hint;
}

Result<std::vector<LogFile>> list_log(const ObjectStore& store, const std::string& log_dir, const std::string& start_after) {
    auto listed = store.list(log_dir, start_after);
    if (!listed) return std::unexpected(listed.error());
    std::vector<LogFile> out;
    for (auto& meta : *listed) {
        // A key no longer than the directory has no file name after it, and substr would throw on
        // a shorter one.
        if (meta.key.size() <= log_dir.size()) continue;
        auto file = parse_log_file_name(std::string_view(meta.key).substr(log_dir.size()));
        if (!file) continue;
        // The parsed name is a copy of its own, so the key it was cut from can be moved now.
        file->key = std::move(meta.key);
        file->size = meta.size;
        out.push_back(std::move(*file));
    }
    return out;
}

// Empty `parts` means that no usable checkpoint was found.
struct CheckpointChoice {
    std::vector<LogFile> parts;
    std::vector<std::string> incomplete;  // notes about checkpoints that could not be used
};

// Walks the versions from newest to oldest and stops at the first complete checkpoint. With target
// 25, parts 1 and 3 of 3 at version 20 and a single file at version 10, it notes that part 2 is
// missing at 20 and returns the file at 10.
CheckpointChoice choose_checkpoint(const std::vector<LogFile>& files, uint64_t target) {
    std::map<uint64_t, std::vector<const LogFile*>, std::greater<>> by_version;
    for (const auto& f : files) {
        if (f.version > target) continue;
        if (f.kind == LogFileKind::ClassicCheckpoint || f.kind == LogFileKind::UuidCheckpoint ||
            f.kind == LogFileKind::MultiPartCheckpoint) {
            by_version[f.version].push_back(&f);
        }
    }
    CheckpointChoice choice;
    for (const auto& [version, candidates] : by_version) {
        // A single-file checkpoint is complete by construction; prefer it.
        for (const LogFile* f : candidates) {
            if (f->kind != LogFileKind::MultiPartCheckpoint) {
                choice.parts = {*f};
                return choice;
            }
        }
        // One version can hold several multi-part checkpoints with different part counts, so parts
        // are grouped by count first: 1 of 2 and 2 of 3 must not pass as a pair.
        std::map<uint32_t, std::map<uint32_t, const LogFile*>> by_parts;
        for (const LogFile* f : candidates) by_parts[f->parts][f->part] = f;
        for (const auto& [parts, present] : by_parts) {
            // Part numbers were checked to lie in 1..parts and are unique as map keys, so an equal
            // count means that no part is missing.
            if (present.size() != parts) {
                // Name the first missing part; the part count comes from a file name, so the
                // search stops after the parts that exist.
                uint32_t missing = 1;
                while (present.contains(missing)) ++missing;
                choice.incomplete.push_back("multi-part checkpoint at version " + std::to_string(version) +
                                            " is missing part " + padded_version(version) + ".checkpoint." +
                                            padded_version(missing, 10) + "." + padded_version(parts, 10) + ".parquet");
                continue;
            }
            // The map is ordered by part number, which gives the part order LogSegment promises.
            for (const auto& [part, file] : present) choice.parts.push_back(*file);
            return choice;
        }
    }
    return choice;
}

}  // namespace

// Zero padding makes names sort in version order as plain text. Any 64-bit version fits in 20
// digits; a number wider than `width` comes back uncut.
std::string padded_version(uint64_t version, int width) {
    std::string s = std::to_string(version);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
    return s;
}

std::optional<LogFile> parse_log_file_name(std::string_view name) {
    // The shortest prefix is 20 digits and a dot, 21 characters, so the fixed substr calls below
    // stay in range.
    if (name.size() < 21 || !all_digits(name.substr(0, 20)) || name[20] != '.') return std::nullopt;
    LogFile f;
    f.name = std::string(name);
    f.version = to_u64(name.substr(0, 20));
    std::string_view rest = name.substr(21);
    if (rest == "json") {
        f.kind = LogFileKind::Commit;
        return f;
    }
    if (rest == "crc") {
        f.kind = LogFileKind::Crc;
        return f;
    }
    if (rest == "checkpoint.parquet") {
        f.kind = LogFileKind::ClassicCheckpoint;
        return f;
    }
    // The second 20-digit number is checked for form but not stored; f.version holds the first.
    if (rest.size() == 20 + 1 + 14 && all_digits(rest.substr(0, 20)) && rest.substr(20) == ".compacted.json") {
        f.kind = LogFileKind::Compaction;
        return f;
    }
    if (rest.starts_with("checkpoint.")) {
        std::string_view tail = rest.substr(11);
        // <part>.<parts>.parquet
        if (tail.size() == 10 + 1 + 10 + 8 && all_digits(tail.substr(0, 10)) && tail[10] == '.' &&
            all_digits(tail.substr(11, 10)) && tail.substr(21) == ".parquet") {
            f.kind = LogFileKind::MultiPartCheckpoint;
            uint64_t part = to_u64(tail.substr(0, 10)), parts = to_u64(tail.substr(11, 10));
            // Ten digits reach 9999999999, more than 32 bits hold, so the count is compared before
            // it is narrowed.
            if (parts > UINT32_MAX) return std::nullopt;
            f.part = static_cast<uint32_t>(part);
            f.parts = static_cast<uint32_t>(parts);
            // choose_checkpoint relies on this range when it compares the number of parts found
            // with the count.
            if (f.part < 1 || f.part > f.parts) return std::nullopt;
            return f;
        }
        // <uuid>.json | <uuid>.parquet
        size_t dot = tail.rfind('.');
        // Something must stand between "checkpoint." and the extension; its form is not checked.
        if (dot != std::string_view::npos && dot > 0) {
            std::string_view ext = tail.substr(dot + 1);
            if (ext == "json" || ext == "parquet") {
                f.kind = LogFileKind::UuidCheckpoint;
                f.json = ext == "json";
                return f;
            }
        }
    }
    return std::nullopt;
}

// Without a version, the latest one in the log is used. An empty log or a version past the latest
// gives NotFound; a gap in the commits gives InvalidLog.
Result<LogSegment> build_log_segment(const Engine& engine, std::optional<uint64_t> version) {
    auto log_dir = engine.resolve("_delta_log/");
    if (!log_dir) return std::unexpected(log_dir.error());
    LogSegment seg;
    seg.log_dir = *log_dir;
    if (seg.log_dir.empty() || seg.log_dir.back() != '/') seg.log_dir += '/';
    const ObjectStore& store = *engine.store;

    auto hint = read_last_checkpoint(store, seg.log_dir);
    // A hint newer than the requested version is no use: for version 25 and a hint at 30, a
    // listing from 30 would skip all that is needed.
    bool from_hint = hint && (!version || *version >= hint->version);
    // The bare padded number sorts before every file name that starts with it, so the files of the
    // hinted version itself are still listed.
    auto files = list_log(store, seg.log_dir, from_hint ? seg.log_dir + padded_version(hint->version) : std::string());
    if (!files) return std::unexpected(files.error());

    // Also sets seg.version, so a second run over the full listing replaces the first result. Crc
    // and compaction files do not count towards the latest version.
    auto analyze = [&](const std::vector<LogFile>& listed) -> Result<CheckpointChoice> {
        std::optional<uint64_t> latest;
        for (const auto& f : listed) {
            if (f.kind == LogFileKind::Commit || f.kind == LogFileKind::ClassicCheckpoint ||
                f.kind == LogFileKind::UuidCheckpoint || f.kind == LogFileKind::MultiPartCheckpoint) {
                latest = std::max(latest.value_or(0), f.version);
            }
        }
        if (!latest) {
            return fail(ErrorKind::NotFound, "no Delta log found: " + seg.log_dir + " has no commit or checkpoint files");
        }
        if (version && *version > *latest) {
            return fail(ErrorKind::NotFound, "version " + std::to_string(*version) +
                                                 " does not exist: the latest version in " + seg.log_dir + " is " +
                                                 std::to_string(*latest));
        }
        seg.version = version.value_or(*latest);
        return choose_checkpoint(listed, seg.version);
    };
    auto choice = analyze(*files);
    // The hint may point at a checkpoint that is missing or incomplete: then list everything.
    if (from_hint && (!choice || choice->parts.empty())) {
        files = list_log(store, seg.log_dir, "");
        if (!files) return std::unexpected(files.error());
        choice = analyze(*files);
    }
    if (!choice) return std::unexpected(choice.error());

    // Holds pointers into `files`, so it is filled only after the possible second listing has
    // replaced that vector.
    std::map<uint64_t, const LogFile*> commits;
    for (const auto& f : *files) {
        if (f.kind == LogFileKind::Commit) commits[f.version] = &f;
    }
    seg.checkpoint = std::move(choice->parts);
    // With a checkpoint at 10 and target 12, commits 11 and 12 are required; with target 10 the
    // loop does not run and the checkpoint alone is enough.
    uint64_t first = seg.checkpoint.empty() ? 0 : seg.checkpoint.front().version + 1;
    for (uint64_t v = first; v <= seg.version; ++v) {
        auto it = commits.find(v);
        if (it == commits.end()) {
            std::string msg = "missing commit file " + seg.log_dir + padded_version(v) + ".json: cannot reconstruct version " +
                              std::to_string(seg.version);
            if (seg.checkpoint.empty()) msg += " (no usable checkpoint at or below it)";
            for (const auto& note : choice->incomplete) msg += "; " + note;
            return fail(ErrorKind::InvalidLog, msg);
        }
        seg.commits.push_back(*it->second);
    }
    return seg;
}

}  // namespace quorvel::delta::kernel
