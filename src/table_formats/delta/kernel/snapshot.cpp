/*
 * Rebuilds a table's state at one version by replaying its log, and builds the list of active
 * files on demand. Snapshot::load reads the checkpoint parts beside the commits, then replays the
 * commits newest first, collecting file keys in SeenKeys. Once sealed, that set filters the adds
 * of the checkpoint parts and their sidecars. Survivors are queued as runs in PendingFiles, and
 * load sums their number in num_files_. The first call to files() turns the runs into one vector
 * of that size and frees them.
 */
#include "table_formats/delta/kernel/snapshot.hpp"

#include <arrow/type.h>

#include <deque>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "observability/log.hpp"
#include "table_formats/delta/kernel/log_segment.hpp"
#include "table_formats/delta/kernel/parallel.hpp"
#include "table_formats/delta/kernel/parquet_actions.hpp"
#include "table_formats/delta/kernel/protocol.hpp"
#include "table_formats/delta/kernel/values.hpp"

namespace quorvel::delta::kernel {
namespace {

// Commits are JSON and a UuidCheckpoint follows its json flag; other kinds go to the Parquet
// reader.
Result<ActionBatch> read_log_file(const ObjectStore& store, const LogFile& file, ParseOptions options) {
    bool json = file.kind == LogFileKind::Commit || (file.kind == LogFileKind::UuidCheckpoint && file.json);
    if (!json) return read_parquet_actions(store, file.key, options);
    auto content = store.read(file.key);
    if (!content) return std::unexpected(content.error());
    return parse_json_actions(*content, file.key, options);
}

// A checkpoint part: Parquet adds stay in their columns; a JSON part's adds are parsed.
Result<ParquetActions> read_checkpoint_file(const ObjectStore& store, const LogFile& file, ParseOptions options) {
    bool json = file.kind == LogFileKind::UuidCheckpoint && file.json;
    if (!json) return read_parquet_action_columns(store, file.key, options);
    auto batch = read_log_file(store, file, options);
    if (!batch) return std::unexpected(batch.error());
    // With adds empty, a JSON part's files travel in actions.adds, which load later moves into the
    // built half of a run.
    return ParquetActions{.actions = std::move(*batch), .adds = {}};
}

// Sidecars live in _delta_log/_sidecars/; the log usually records only their file names.
std::string sidecar_log_path(const std::string& path) {
    // The colon test comes first because a full URL also contains slashes. "a.parquet" becomes
    // "_delta_log/_sidecars/a.parquet", and "_sidecars/a.parquet" gives the same result through
    // the second rule.
    if (path.find(':') != std::string::npos || path.starts_with("/")) return path;
    if (path.find('/') != std::string::npos) return "_delta_log/" + path;
    return "_delta_log/_sidecars/" + path;
}

// File keys seen in the commits. Most are the recorded path itself and point into the parsed
// commits (kept until replay ends); the others (decoded paths, deletion vector ids) live in `owned`.
// After replay, seal() builds a small table of the keys' hashes: most checkpoint files are not in
// the set, and the table answers that with one probe in cache-resident memory.
class SeenKeys {
public:
    // The returned view borrows either from path or from owned_, so the caller must keep path's
    // storage in place for as long as the set is used. This does not insert the key; insert()
    // does.
    std::string_view key(std::string_view path, const std::optional<DeletionVectorDescriptor>& dv) {
        if (!dv && path.find('%') == std::string_view::npos) return path;
        return owned_.emplace_back(file_key(path, dv));
    }
    void insert(const std::vector<std::string_view>& keys) { keys_.insert(keys.begin(), keys.end()); }
    bool empty() const { return keys_.empty(); }
    bool contains(std::string_view key) const {
        // Before seal() there is no hash table, so replay asks the set directly.
        if (hashes_.empty()) return keys_.contains(key);
        const uint64_t h = hash(key);
        // Linear probing, wrapping at the end through the mask. It ends because seal() leaves at
        // least half of the slots free.
        for (size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
            if (hashes_[slot] == 0) return false;
            // An equal hash is not proof of an equal key, so the set has the last word.
            if (hashes_[slot] == h) return keys_.contains(key);
        }
    }
    bool contains(const AddFile& add) const {
        if (keys_.empty()) return false;
        // Applies the same test as key(), so that both sides form keys alike; a plain path is
        // looked up without building a string.
        if (!add.deletion_vector && add.path.find('%') == std::string::npos) return contains(std::string_view(add.path));
        return contains(file_key(add.path, add.deletion_vector));
    }
    // Call after the last insert(): a key added later would not be in hashes_, and contains()
    // could miss it. An empty set needs no table.
    void seal() {
        if (keys_.empty()) return;
        // The slot count is a power of two, so that mask_ can replace a modulo, and at least twice
        // the key count: 8 keys get 16 slots, 10 keys get 32, 100 keys get 256.
        size_t slots = 16;
        while (slots < keys_.size() * 2) slots *= 2;
        hashes_.assign(slots, 0);
        mask_ = slots - 1;
        for (std::string_view key : keys_) {
            const uint64_t h = hash(key);
            // Keys with equal hashes share one slot, which is enough because contains() then
            // checks the set.
            size_t slot = h & mask_;
            while (hashes_[slot] != 0 && hashes_[slot] != h) slot = (slot + 1) & mask_;
            hashes_[slot] = h;
        }
    }

private:
    static uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s) | 1; }  // 0 marks a free slot
    std::unordered_set<std::string_view> keys_;
    // A deque, because growing at the end leaves existing strings where they are; in a vector,
    // reallocation would move short strings and break the views in keys_.
    std::deque<std::string> owned_;
    std::vector<uint64_t> hashes_;
    size_t mask_ = 0;
};

namespace obs = quorvel::observability;

constinit obs::Callsite unreadable_statistics_site{"quorvel::delta::kernel", obs::Level::Warn,
                                                   "unreadable checkpoint statistics"};

// Checkpoint statistics are decoded when the files are first asked for, after loading succeeded;
// statistics only help skipping, so files whose statistics cannot be read go without them.
void warn_unreadable_statistics(const Snapshot& snap, const Error& error) {
    if (!unreadable_statistics_site.enabled()) return;
    const obs::Field fields[] = {
        {"message", std::string_view(error.message)},
        {"snapshot_version", snap.version()},
    };
    unreadable_statistics_site.emit(fields);
}

// Drops the checkpoint adds a newer commit added again or removed: one lookup per row.
void drop_seen(const SeenKeys& seen, ParquetAdds& adds) {
    if (seen.empty()) return;
    // The predicate returns true for rows to keep. The key is taken from plain_key where it has
    // one, otherwise from key().
    adds.retain([&](size_t n) {
        auto plain = adds.plain_key(n);
        return !(plain ? seen.contains(*plain) : seen.contains(adds.key(n)));
    });
}

}  // namespace

// The active files in snapshot order, as loaded: runs of checkpoint adds in columns and of built
// AddFiles (JSON checkpoint parts, the commits).
struct Snapshot::PendingFiles {
    // One run comes from each checkpoint part, sidecar and commit. Within a run, files() places
    // the column rows before the built files.
    struct Run {
        ParquetAdds columns;
        std::vector<AddFile> built;
    };
    // The order here is the order of files(): checkpoint parts, sidecars, then commits from oldest
    // to newest.
    std::vector<Run> runs;
};

const std::vector<AddFile>& Snapshot::files() const {
    // Concurrent first callers wait here until one of them has built the list. It is not changed
    // afterwards, so the returned reference holds as long as the snapshot does.
    std::call_once(files_built_, [this] {
        if (!pending_files_) return;
        auto& runs = pending_files_->runs;
        // The statistics columns decode while the list's memory is prepared.
        std::vector<Result<void>> loaded;
        {
            auto decode = [&] {
                loaded = detail::parallel_map(runs.size(), [&](size_t r) { return runs[r].columns.load_statistics(); });
            };
            // The decoder's work must be finished when this block ends, since loaded is read right
            // after it. Meanwhile the resize touches only files_, which decoding does not use.
            auto decoder = detail::start_or_run(decode);
            // The full size is set up front because the workers below write by index and the
            // vector must not reallocate under them.
            files_.resize(num_files_);
        }
        for (const auto& ok : loaded) {
            if (!ok) warn_unreadable_statistics(*this, ok.error());
        }
        // Column runs are built in blocks on a few threads, each file straight into its place.
        struct Block {
            // Rows first to first + count - 1 of adds go to files_ from index at onwards.
            const ParquetAdds* adds;
            size_t first, count, at;
        };
        constexpr size_t kBlock = 8192;
        std::vector<Block> blocks;
        size_t at = 0;
        for (auto& run : runs) {
            // A run of 20000 rows gives blocks of 8192, 8192 and 3616 rows, placed at at, at +
            // 8192 and at + 16384. A run without columns gives none.
            for (size_t n = 0; n < run.columns.size(); n += kBlock) {
                blocks.push_back({&run.columns, n, std::min(kBlock, run.columns.size() - n), at + n});
            }
            at += run.columns.size();
            for (auto& file : run.built) files_[at++] = std::move(file);
        }
        // The blocks cover separate ranges of files_, so the threads need no lock.
        detail::parallel_map(blocks.size(), [&](size_t b) {
            const Block& block = blocks[b];
            for (size_t k = 0; k < block.count; ++k) files_[block.at + k] = block.adds->add_file(block.first + k);
            return true;
        });
        // Only now may the columns go: the blocks point into the runs.
        pending_files_.reset();
    });
    return files_;
}

// The table property counts only if the protocol has the feature. An unknown mode is an error
// instead of None, since the mode decides which column names are looked up in the files.
Result<ColumnMappingMode> column_mapping_mode(const Protocol& protocol, const Metadata& metadata) {
    if (!protocol_has_reader_feature(protocol, "columnMapping")) return ColumnMappingMode::None;
    auto it = metadata.configuration.find("delta.columnMapping.mode");
    if (it == metadata.configuration.end() || it->second == "none") return ColumnMappingMode::None;
    if (it->second == "id") return ColumnMappingMode::Id;
    if (it->second == "name") return ColumnMappingMode::Name;
    return fail(ErrorKind::Unsupported, "unknown delta.columnMapping.mode '" + it->second + "'");
}

// Protocol and metadata stay in locals until the checks have passed, and a failure returns an
// error in place of a partly filled snapshot.
Result<std::shared_ptr<const Snapshot>> Snapshot::load(std::shared_ptr<const Engine> engine,
                                                       std::optional<uint64_t> version, LoadOptions options) {
    auto segment = build_log_segment(*engine, version);
    if (!segment) return std::unexpected(segment.error());
    const ObjectStore& store = *engine->store;

    auto snap = std::make_shared<Snapshot>();
    snap->engine_ = engine;
    snap->version_ = segment->version;
    snap->checkpoint_version_ = segment->checkpoint_version();

    std::optional<Protocol> protocol;
    std::optional<Metadata> metadata;
    SeenKeys seen;
    // Filled during the newest-first replay and read again when the commits' files are queued
    // oldest first; indexed by commit, then by add.
    std::vector<std::vector<uint8_t>> commit_keeps(segment->commits.size());  // per add: still active

    auto take_txns = [&](std::vector<Txn>& txns) {
        // Walks backwards so that the last entry for an app id within a file wins, while
        // try_emplace keeps what a newer file already set. This holds only if files are passed
        // newest first.
        for (auto it = txns.rbegin(); it != txns.rend(); ++it) snap->txns_.try_emplace(it->app_id, std::move(*it));
    };
    auto take_domains = [&](std::vector<DomainMetadata>& domains) {
        // Removed domains are stored too, so that they hide older entries of the same name; they
        // are erased at the end of load.
        for (auto it = domains.rbegin(); it != domains.rend(); ++it) snap->domains_.try_emplace(it->domain, std::move(*it));
    };

    // The checkpoint parts are read beside the commits (neither needs the other until replay).
    const ParseOptions checkpoint_options{.keep_removes = false};
    std::vector<Result<ParquetActions>> parts;
    auto read_parts = [&] {
        parts = detail::parallel_map(segment->checkpoint.size(), [&](size_t n) {
            // Replay uses no removes from these parts: the checkpoint is the oldest layer, so
            // nothing older is left for them to hide.
            return read_checkpoint_file(store, segment->checkpoint[n], checkpoint_options);
        });
    };
    // From here until the join below, parts belongs to the reader and must not be touched.
    auto checkpoint_reader = detail::start_or_run(read_parts);

    // Commit files are read and parsed concurrently, then replayed newest first: the first
    // protocol, metadata, txn or domain seen wins, and a file key seen in a newer commit (added or
    // removed) hides every older action on it.
    auto commits = detail::parallel_map(segment->commits.size(), [&](size_t n) {
        return read_log_file(store, segment->commits[n], ParseOptions{});
    });
    // Counts down without going below zero: three commits are visited as 2, 1, 0, and an empty
    // list not at all.
    for (size_t n = commits.size(); n-- > 0;) {
        auto& batch = commits[n];
        if (!batch) return std::unexpected(batch.error());
        // Only the newest commit supplies the timestamp; without commits in the segment it stays
        // unset.
        if (n + 1 == commits.size()) snap->in_commit_timestamp_ = batch->in_commit_timestamp;
        if (!protocol && batch->protocol) protocol = std::move(batch->protocol);
        if (!metadata && batch->metadata) metadata = std::move(batch->metadata);
        take_txns(batch->txns);
        take_domains(batch->domains);
        // Keys are gathered here and inserted after the whole commit, so an add is judged against
        // newer commits only and is not hidden by a remove of the same key in its own commit. If
        // commit 7 removes b and commit 5 added it, commit 5's add gets 0.
        std::vector<std::string_view> keys;
        keys.reserve(batch->adds.size() + batch->removes.size());
        auto& keep = commit_keeps[n];
        keep.reserve(batch->adds.size());
        for (const auto& add : batch->adds) {
            keys.push_back(seen.key(add.path, add.deletion_vector));
            keep.push_back(!seen.contains(keys.back()));
        }
        for (const auto& remove : batch->removes) keys.push_back(seen.key(remove.path, remove.deletion_vector));
        seen.insert(keys);
    }
    // The set is complete now; the lookups that follow are for checkpoint files.
    seen.seal();
    if (checkpoint_reader.joinable()) checkpoint_reader.join();

    // Then the sidecars the checkpoint parts name, concurrently as well.
    auto pending = std::make_shared<PendingFiles>();
    std::vector<std::pair<std::string, std::string>> sidecars;  // (store key, label)
    for (size_t n = 0; n < parts.size(); ++n) {
        if (!parts[n]) return std::unexpected(parts[n].error());
        ActionBatch& batch = parts[n]->actions;
        if (!protocol && batch.protocol) protocol = std::move(batch.protocol);
        if (!metadata && batch.metadata) metadata = std::move(batch.metadata);
        take_txns(batch.txns);
        take_domains(batch.domains);
        for (const auto& sidecar : batch.sidecars) {
            auto key = engine->resolve(sidecar_log_path(sidecar.path));
            if (!key) return std::unexpected(key.error().context("sidecar of " + segment->checkpoint[n].key));
            sidecars.emplace_back(*key, "sidecar " + sidecar.path + " referenced by " + segment->checkpoint[n].key);
        }
    }
    auto sides = detail::parallel_map(sidecars.size(), [&](size_t n) {
        return read_parquet_action_columns(store, sidecars[n].first, checkpoint_options);
    });
    // Filters before counting, because files() sizes its list by num_files_, which must match the
    // total of the runs.
    auto keep_active = [&](ParquetActions& read) {
        drop_seen(seen, read.adds);
        std::erase_if(read.actions.adds, [&](const AddFile& add) { return seen.contains(add); });
        snap->num_files_ += read.adds.size() + read.actions.adds.size();
        pending->runs.push_back({.columns = std::move(read.adds), .built = std::move(read.actions.adds)});
    };
    // Errors in parts were already returned by the loop above, so each one holds a value here.
    for (auto& part : parts) keep_active(*part);
    for (size_t n = 0; n < sides.size(); ++n) {
        if (!sides[n]) return std::unexpected(sides[n].error().context(sidecars[n].second));
        keep_active(*sides[n]);
    }
    // Goes forward, unlike the replay, to give the files in commit order.
    for (size_t n = 0; n < commits.size(); ++n) {
        std::vector<AddFile> kept;
        for (size_t a = 0; a < commits[n]->adds.size(); ++a) {
            // Moving an add takes away the path that keys in seen may point to, so seen must not
            // be queried from here on.
            if (commit_keeps[n][a]) kept.push_back(std::move(commits[n]->adds[a]));
        }
        snap->num_files_ += kept.size();
        pending->runs.push_back({.columns = {}, .built = std::move(kept)});
    }
    // Dropped before the commits, whose strings its views refer to.
    seen = {};
    commits.clear();

    std::string where = segment->log_dir + " at version " + std::to_string(snap->version_);
    if (!protocol) return fail(ErrorKind::InvalidLog, "no protocol action found in " + where);
    if (!metadata) return fail(ErrorKind::InvalidLog, "no metaData action found in " + where);
    if (options.require_read_support) {
        if (auto ok = check_read_supported(*protocol); !ok) {
            return std::unexpected(ok.error().context("cannot read table " + engine->table_root.text()));
        }
    }
    if (metadata->schema_string.empty()) {
        return fail(ErrorKind::InvalidLog, "the latest metaData action in " + where + " has no schemaString");
    }
    auto schema = parse_schema(metadata->schema_string);
    if (!schema) return std::unexpected(schema.error().context("schemaString of " + where));
    // Recorded type changes are checked only if the protocol lists the feature, under either of
    // its names.
    if (protocol_has_reader_feature(*protocol, "typeWidening") || protocol_has_reader_feature(*protocol, "typeWidening-preview")) {
        if (auto ok = check_type_changes(**schema); !ok) return std::unexpected(ok.error().context(where));
    }
    // The kernel:: prefix is needed because the member function of the same name hides the free
    // one here.
    auto mode = kernel::column_mapping_mode(*protocol, *metadata);
    if (!mode) return std::unexpected(mode.error().context(where));

    snap->protocol_ = std::move(*protocol);
    snap->metadata_ = std::move(*metadata);
    snap->schema_ = std::move(*schema);
    snap->column_mapping_mode_ = *mode;
    snap->pending_files_ = std::move(pending);
    // Waits until the whole log is replayed; erased earlier, a removed domain could come back from
    // an older file.
    for (auto it = snap->domains_.begin(); it != snap->domains_.end();) {
        it = it->second.removed ? snap->domains_.erase(it) : std::next(it);
    }
    return std::shared_ptr<const Snapshot>(std::move(snap));
}

Result<std::shared_ptr<arrow::Schema>> Snapshot::arrow_schema() const {
    return to_arrow_schema(*schema_, column_mapping_mode_);
}


// The pointer refers into schema_, so it must not outlive the snapshot's schema.
Result<const StructField*> Snapshot::partition_field(std::string_view column) const {
    const StructField* field = schema_->field(column);
    if (!field) return fail(ErrorKind::InvalidLog, "partition column '" + std::string(column) + "' is not in the table schema");
    return field;
}

Result<std::vector<std::pair<std::string, std::shared_ptr<arrow::Scalar>>>> Snapshot::partition_values(const AddFile& file) const {
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Scalar>>> out;
    out.reserve(partition_columns().size());
    for (const auto& column : partition_columns()) {
        auto field = partition_field(column);
        if (!field) return std::unexpected(field.error());
        // The log keys partition values by physical name, while the result carries the logical
        // one.
        auto it = file.partition_values.find(physical_name(**field, column_mapping_mode_));
        // A missing entry and a recorded null both become nullopt, so parse_partition_value
        // handles them alike.
        std::optional<std::string> text = it == file.partition_values.end() ? std::nullopt : it->second;
        auto value = parse_partition_value(text, *(*field)->type);
        if (!value) return std::unexpected(value.error().context("file '" + file.path + "', partition column '" + column + "'"));
        out.emplace_back(column, std::move(*value));
    }
    return out;
}

}  // namespace quorvel::delta::kernel
