/*
 * Serves files from the local disk through the ObjectStore interface, picks a store by URL scheme,
 * and builds the Engine that joins a table root to its store. Local keys are plain filesystem
 * paths: key_for decodes a file URL into one, and list builds its keys by adding file names to the
 * directory it was given. Engine::create obtains the store, and resolve later turns a path from
 * the log into a key for that store. Failures come back as Result errors, with a missing file kept
 * apart as NotFound when it is read, sized or opened.
 */
#include <arrow/io/file.h>

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "support/data_memory/data_memory_pool.hpp"
#include "table_formats/delta/kernel/object_store.hpp"
#include "table_formats/delta/kernel/s3/s3_object_store.hpp"

namespace quorvel::delta::kernel {
namespace {

namespace fs = std::filesystem;

// The file clock's epoch is up to the implementation, so the time is first cast to the system
// clock, which counts from 1970. The fraction is cut: 1.2349 s gives 1234.
int64_t to_unix_ms(fs::file_time_type t) {
    auto sys = std::chrono::clock_cast<std::chrono::system_clock>(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

class LocalObjectStore final : public ObjectStore {
public:
    // An empty optional means that the store can't be cancelled.
    explicit LocalObjectStore(std::optional<support::CancellationToken> cancellation)
        : cancellation_(std::move(cancellation)) {}

    Result<std::string> key_for(const Url& url) const override {
        if (url.scheme != "file") {
            return fail(ErrorKind::InvalidArgument, "local store cannot serve " + url.text());
        }
        auto path = url.decoded_path();
        if (!path) return std::unexpected(path.error());
        return *path;
    }

    // Lists the regular files directly inside the directory, without descending, sorted by key.
    // start_after is a full key and is itself left out.
    Result<std::vector<ObjectMeta>> list(std::string_view directory, std::string_view start_after) const override {
        if (is_cancelled()) return cancelled(directory);
        std::vector<ObjectMeta> out;
        std::error_code ec;
        fs::path dir{std::string(directory)};
        // A missing directory gives an empty list, not an error, so callers must not take success
        // as proof that it exists.
        if (!fs::is_directory(dir, ec)) return out;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec)) continue;
            std::string key = std::string(directory);
            // Avoids a double slash, so that "/t/log" and "/t/log/" produce the same keys.
            if (!key.empty() && key.back() != '/') key += '/';
            key += it->path().filename().string();
            // Compares whole keys as bytes: with start_after "/t/log/2.json", 1.json and 2.json
            // are skipped and 3.json is kept.
            if (!start_after.empty() && key <= start_after) continue;
            ObjectMeta meta;
            meta.key = std::move(key);
            meta.size = it->file_size(fec);
            meta.last_modified_ms = to_unix_ms(it->last_write_time(fec));
            out.push_back(std::move(meta));
        }
        // A failed step ends the loop just as the end of the directory does, so ec must be tested
        // here or a partial list would pass for a full one.
        if (ec) return fail(ErrorKind::Io, "cannot list " + std::string(directory) + ": " + ec.message());
        // Directory iteration has no defined order, so the order by key comes from this sort.
        std::sort(out.begin(), out.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.key < b.key; });
        return out;
    }

    Result<std::string> read(std::string_view key) const override {
        if (is_cancelled()) return cancelled(key);
        // With whole set, the length is ignored and the file's current size decides how much is
        // read.
        return read_range_impl(key, 0, UINT64_MAX, true);
    }

    Result<std::string> read_range(std::string_view key, uint64_t offset, uint64_t length) const override {
        if (is_cancelled()) return cancelled(key);
        return read_range_impl(key, offset, length, false);
    }

    Result<uint64_t> size(std::string_view key) const override {
        std::error_code ec;
        auto s = fs::file_size(fs::path(std::string(key)), ec);
        if (ec) return missing_or_io(key, ec);
        return static_cast<uint64_t>(s);
    }

    Result<bool> exists(std::string_view key) const override {
        std::error_code ec;
        bool e = fs::is_regular_file(fs::path(std::string(key)), ec);
        // A missing path may set ec as well, but here it is an answer (false), not a failure. A
        // directory also gives false.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return fail(ErrorKind::Io, "cannot check " + std::string(key) + ": " + ec.message());
        }
        return e;
    }

    Result<std::shared_ptr<arrow::io::RandomAccessFile>> open(std::string_view key) const override {
        // What is read (Parquet column chunks, megabytes each) is table data: from the data pool.
        auto file = arrow::io::ReadableFile::Open(std::string(key), support::data_memory_pool());
        if (!file.ok()) {
            // The cause is looked up only after opening has failed, to tell a missing file from,
            // say, one without read permission.
            std::error_code ec;
            if (!fs::exists(fs::path(std::string(key)), ec)) {
                return fail(ErrorKind::NotFound, "file not found: " + std::string(key));
            }
            return fail(ErrorKind::Io, "cannot open " + std::string(key) + ": " + file.status().ToString());
        }
        return std::shared_ptr<arrow::io::RandomAccessFile>(*file);
    }

private:
    // A cancelled load stops at its next list or read (one file at most reads on).
    bool is_cancelled() const { return cancellation_ && cancellation_->cancelled(); }
    // Returns a bare unexpected, which converts to the different Result types of list and read.
    // Cancellation is reported under the Io kind, so only the message sets it apart.
    static std::unexpected<Error> cancelled(std::string_view key) {
        return fail(ErrorKind::Io, "reading " + std::string(key) + " was cancelled");
    }

    std::optional<support::CancellationToken> cancellation_;

    static std::unexpected<Error> missing_or_io(std::string_view key, std::error_code ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return fail(ErrorKind::NotFound, "file not found: " + std::string(key));
        }
        return fail(ErrorKind::Io, "cannot read " + std::string(key) + ": " + ec.message());
    }

    static Result<std::string> read_range_impl(std::string_view key, uint64_t offset, uint64_t length, bool whole) {
        std::string name(key);
        std::FILE* f = std::fopen(name.c_str(), "rb");
        if (!f) {
            // errno is saved at once, since a later library call may overwrite it.
            int err = errno;
            return missing_or_io(key, std::error_code(err, std::generic_category()));
        }
        // Closes the file on each return path below.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
        std::error_code ec;
        uint64_t total = fs::file_size(fs::path(name), ec);
        if (ec) return missing_or_io(key, ec);
        // Testing offset first keeps total - offset from wrapping, and comparing length with that
        // rest avoids an overflow in offset + length. With 100 bytes, 90+20 fails because 20 > 10,
        // while 100+0 passes and gives an empty string.
        if (offset > total || (!whole && length > total - offset)) {
            return fail(ErrorKind::InvalidLog, "range " + std::to_string(offset) + "+" + std::to_string(length) +
                                                   " is beyond the end of " + name + " (" + std::to_string(total) +
                                                   " bytes)");
        }
        uint64_t n = whole ? total - offset : length;
        std::string out;
        out.resize(n);
        if (offset && std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
            return fail(ErrorKind::Io, "cannot seek in " + name);
        }
        size_t got = n ? std::fread(out.data(), 1, n, f) : 0;
        // Fewer bytes than asked for mean a read error or a file that shrank after its size was
        // taken; partial data is not returned.
        if (got != n) return fail(ErrorKind::Io, "short read of " + name);
        return out;
    }
};

}  // namespace

Result<std::shared_ptr<ObjectStore>> make_object_store(const Url& root, const std::map<std::string, std::string>& options,
                                                       std::optional<support::CancellationToken> cancellation) {
    if (root.scheme == "file") return std::shared_ptr<ObjectStore>(std::make_shared<LocalObjectStore>(std::move(cancellation)));
    // An https root goes to the S3 store too; there is no general HTTP store behind it. Only this
    // branch uses the options.
    if (root.scheme == "s3" || root.scheme == "s3a" || root.scheme == "https") {
        return s3::make_s3_object_store(root, options, std::move(cancellation));
    }
    // The location is not repeated: it may carry user information.
    return fail(ErrorKind::Unsupported, "no object store for scheme `" + root.scheme +
                                            "`: Delta tables are read from local paths and file, s3, s3a and https "
                                            "(Amazon S3 or R2 host) URLs");
}

Result<std::shared_ptr<const Engine>> Engine::create(const Url& table_root,
                                                     const std::map<std::string, std::string>& options) {
    auto store = make_object_store(table_root, options);
    if (!store) return std::unexpected(store.error());
    auto engine = std::make_shared<Engine>();
    engine->table_root = table_root;
    // The final slash makes join treat the root as a directory: under the usual URL rules,
    // "a.parquet" joined to "/data/t" gives "/data/a.parquet", but joined to "/data/t/" it gives
    // "/data/t/a.parquet".
    if (engine->table_root.path.empty() || engine->table_root.path.back() != '/') engine->table_root.path += '/';
    engine->store = std::move(*store);
    return std::shared_ptr<const Engine>(std::move(engine));
}

Result<std::string> Engine::resolve(std::string_view log_path) const {
    // A relative path names a file inside the table; absolute paths and URLs are taken as given.
    if (is_relative_reference(log_path) && !stays_below_base(log_path)) {
        return fail(ErrorKind::InvalidLog, "relative path '" + std::string(log_path) + "' leaves the table root");
    }
    auto url = table_root.join(log_path);
    if (!url) return std::unexpected(url.error().context("resolving path '" + std::string(log_path) + "'"));
    // The store turns the URL into its own key form, so a local "a%20b" ends as "a b". It may also
    // refuse the URL: the local store accepts only the file scheme.
    return store->key_for(*url);
}

}  // namespace quorvel::delta::kernel
