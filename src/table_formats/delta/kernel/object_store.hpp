#pragma once
// The storage the log layer reads through. Keys are store-specific object names (an absolute file
// path for local files; later a bucket key for S3); key_for() maps a URL to one.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancellation.hpp"
#include "table_formats/delta/kernel/error.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace arrow::io {
class RandomAccessFile;
}

namespace quorvel::delta::kernel {

struct ObjectMeta {
    std::string key;
    uint64_t size = 0;
    int64_t last_modified_ms = 0;
};

class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    virtual Result<std::string> key_for(const Url& url) const = 0;
    // Objects directly inside `directory` (a key ending in '/') whose key sorts after start_after
    // (empty: all), in ascending key order. A missing directory lists as empty.
    virtual Result<std::vector<ObjectMeta>> list(std::string_view directory, std::string_view start_after) const = 0;
    virtual Result<std::string> read(std::string_view key) const = 0;
    virtual Result<std::string> read_range(std::string_view key, uint64_t offset, uint64_t length) const = 0;
    virtual Result<uint64_t> size(std::string_view key) const = 0;
    virtual Result<bool> exists(std::string_view key) const = 0;
    // Random access for Parquet readers.
    virtual Result<std::shared_ptr<arrow::io::RandomAccessFile>> open(std::string_view key) const = 0;
};

// Builds the store for a table root URL. Options are the caller's storage options; local files
// take none. Once `cancellation` is cancelled, a request in flight ends and every later one fails.
Result<std::shared_ptr<ObjectStore>> make_object_store(const Url& root,
                                                       const std::map<std::string, std::string>& options,
                                                       std::optional<support::CancellationToken> cancellation = std::nullopt);

// What the log layer reads with: a table root and the store that serves it.
struct Engine {
    Url table_root;
    std::shared_ptr<ObjectStore> store;

    static Result<std::shared_ptr<const Engine>> create(const Url& table_root,
                                                        const std::map<std::string, std::string>& options = {});
    // The store key of a path as the log records it (relative to the root, or an absolute URL).
    Result<std::string> resolve(std::string_view log_path) const;
};

}  // namespace quorvel::delta::kernel
