#include "table_formats/delta/kernel/s3/s3_object_store.hpp"

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "table_formats/delta/kernel/s3/s3_client.hpp"

namespace quorvel::delta::kernel::s3 {
namespace {

// The error kind is dropped here: a missing object and a failed transfer both reach Arrow as
// IOError, told apart only by the message.
arrow::Status to_status(const Error& e) {
    return arrow::Status::IOError(e.message);
}

// Random access through ranged GETs; the size comes from one HEAD at open.
class S3File final : public arrow::io::RandomAccessFile {
public:
    // The file shares ownership of the client, so it stays usable after the store that opened it
    // is gone.
    S3File(std::shared_ptr<const S3Client> client, std::string key, int64_t size)
        : client_(std::move(client)), key_(std::move(key)), size_(size) {}

    // Nothing is held open between requests, so closing only sets the flag that makes later
    // fetches fail. Closing twice is harmless.
    arrow::Status Close() override {
        closed_ = true;
        return arrow::Status::OK();
    }
    bool closed() const override { return closed_; }
    arrow::Result<int64_t> Tell() const override {
        std::lock_guard lock(mutex_);
        return position_;
    }
    // A position past the end is accepted, as fetch answers reads there with no bytes.
    arrow::Status Seek(int64_t position) override {
        if (position < 0) return arrow::Status::Invalid("negative seek in ", client_->display(key_));
        std::lock_guard lock(mutex_);
        position_ = position;
        return arrow::Status::OK();
    }
    arrow::Result<int64_t> GetSize() override { return size_; }

    // Takes a copy of the cursor and releases the lock before the request, so Tell and Seek do not
    // wait for the network. The cursor moves by the bytes actually received: with size 100 and
    // cursor 90, a Read of 20 returns 10 and leaves it at 100. A failed read returns before the
    // update and leaves it unchanged.
    arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
        int64_t at;
        {
            std::lock_guard lock(mutex_);
            at = position_;
        }
        ARROW_ASSIGN_OR_RAISE(auto n, ReadAt(at, nbytes, out));
        std::lock_guard lock(mutex_);
        position_ = at + n;
        return n;
    }
    arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
        int64_t at;
        {
            std::lock_guard lock(mutex_);
            at = position_;
        }
        ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(at, nbytes));
        std::lock_guard lock(mutex_);
        position_ = at + buffer->size();
        return buffer;
    }

    // Positional reads neither use nor move the cursor. `out` must have room for nbytes; fetch
    // asks for no more than that.
    arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
        ARROW_ASSIGN_OR_RAISE(auto data, fetch(position, nbytes));
        std::memcpy(out, data.data(), data.size());
        return static_cast<int64_t>(data.size());
    }
    arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
        ARROW_ASSIGN_OR_RAISE(auto data, fetch(position, nbytes));
        // The buffer takes over the string, so the bytes are not copied again.
        return std::shared_ptr<arrow::Buffer>(arrow::Buffer::FromString(std::move(data)));
    }
    // With allow_short_read false, a read that runs over the end is an error: 20 bytes at 90 of a
    // 100-byte object fails. `out` has by then received the 10 bytes that exist.
    arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
        ARROW_ASSIGN_OR_RAISE(auto n, ReadAt(position, nbytes, out));
        if (!allow_short_read && n != nbytes) return short_read(position, nbytes);
        return n;
    }
    arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                         bool allow_short_read) override {
        ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position, nbytes));
        if (!allow_short_read && buffer->size() != nbytes) return short_read(position, nbytes);
        return buffer;
    }

private:
    arrow::Status short_read(int64_t position, int64_t nbytes) const {
        return arrow::Status::IOError("short read of ", nbytes, " bytes at ", position, " in ", client_->display(key_));
    }

    // Reads stop at the end of the object, as a file's do.
    arrow::Result<std::string> fetch(int64_t position, int64_t nbytes) const {
        // Every read overload ends up in fetch, so these checks hold for all of them.
        if (closed_) return arrow::Status::Invalid("read from closed ", client_->display(key_));
        if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read in ", client_->display(key_));
        // Answered without a request: an HTTP byte range cannot express zero bytes, and one that
        // starts past the end is refused by the server.
        if (position >= size_ || nbytes == 0) return std::string();
        // Subtracting from size_ cannot overflow, since position is below it here, whereas
        // position + nbytes could for a huge nbytes.
        uint64_t length = static_cast<uint64_t>(std::min(nbytes, size_ - position));
        auto data = client_->get(key_, ByteRange{static_cast<uint64_t>(position), length});
        if (!data) return to_status(data.error());
        return std::move(*data);
    }

    std::shared_ptr<const S3Client> client_;
    std::string key_;
    // Taken once at open and not refreshed, so it bounds every read even if the object is replaced
    // later.
    int64_t size_;
    // Guards position_ alone; mutable so that the const Tell can lock it.
    mutable std::mutex mutex_;
    int64_t position_ = 0;
    // Atomic because fetch and closed() read it without taking mutex_.
    std::atomic<bool> closed_ = false;
};

class S3ObjectStore final : public ObjectStore {
public:
    // prefix_ is computed through the member client_, as the parameter has been moved from by
    // then. This needs client_ to stay declared before prefix_.
    explicit S3ObjectStore(std::shared_ptr<const S3Client> client)
        : client_(std::move(client)), prefix_(client_->display("")) {}

    // Decodes the URL to an object key and escapes it again, so different escapings of one key
    // yield the same store key.
    Result<std::string> key_for(const Url& url) const override {
        auto key = client_->config().object_key(url);
        if (!key) return std::unexpected(key.error());
        return client_->display(*key);
    }

    Result<std::vector<ObjectMeta>> list(std::string_view directory, std::string_view start_after) const override {
        auto dir = object_key(directory);
        if (!dir) return std::unexpected(dir.error());
        std::string prefix = *dir;
        // The slash keeps the match to the directory itself: "t/log" becomes "t/log/" and does not
        // take in "t/log2". The bucket root stays an empty prefix.
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        std::string after;
        // An empty start_after means from the beginning. It must not go through object_key, which
        // would refuse it for lacking the bucket prefix.
        if (!start_after.empty()) {
            auto a = object_key(start_after);
            if (!a) return std::unexpected(a.error());
            after = std::move(*a);
        }
        auto listed = client_->list(prefix, after);
        if (!listed) return std::unexpected(listed.error());
        std::vector<ObjectMeta> out;
        out.reserve(listed->size());
        for (auto& o : *listed) out.push_back(ObjectMeta{client_->display(o.key), o.size, o.last_modified_ms});
        return out;
    }

    Result<std::string> read(std::string_view key) const override {
        auto k = object_key(key);
        if (!k) return std::unexpected(k.error());
        return client_->get(*k);
    }

    // The range is passed on as given; unlike S3File's reads, it is not clipped to the object's
    // size here.
    Result<std::string> read_range(std::string_view key, uint64_t offset, uint64_t length) const override {
        auto k = object_key(key);
        if (!k) return std::unexpected(k.error());
        return client_->get(*k, ByteRange{offset, length});
    }

    Result<uint64_t> size(std::string_view key) const override {
        auto k = object_key(key);
        if (!k) return std::unexpected(k.error());
        return client_->head(*k);
    }

    // Only NotFound means absent. Other failures are returned as errors, so a denied or timed-out
    // request is not mistaken for a missing object.
    Result<bool> exists(std::string_view key) const override {
        auto size = this->size(key);
        if (size) return true;
        if (size.error().kind == ErrorKind::NotFound) return false;
        return std::unexpected(size.error());
    }

    // The size request comes first, so a missing object fails at open and not at the first read.
    Result<std::shared_ptr<arrow::io::RandomAccessFile>> open(std::string_view key) const override {
        auto k = object_key(key);
        if (!k) return std::unexpected(k.error());
        auto size = client_->head(*k);
        if (!size) return std::unexpected(size.error());
        return std::shared_ptr<arrow::io::RandomAccessFile>(
            std::make_shared<S3File>(client_, std::move(*k), static_cast<int64_t>(*size)));
    }

private:
    Result<std::string> object_key(std::string_view key) const {
        if (!key.starts_with(prefix_)) {
            return fail(ErrorKind::InvalidArgument,
                        "the S3 store of " + prefix_ + " cannot serve key '" + std::string(key) + "'");
        }
        return percent_decode(key.substr(prefix_.size()));
    }

    std::shared_ptr<const S3Client> client_;
    std::string prefix_;  // "s3://bucket/"
};

}  // namespace

// Settles the configuration before a client exists, so a bad location or option is reported
// without sending a request.
Result<std::shared_ptr<ObjectStore>> make_s3_object_store(const Url& root,
                                                          const std::map<std::string, std::string>& options,
                                                          std::optional<support::CancellationToken> cancellation) {
    auto config = S3StoreConfig::from(root, options);
    if (!config) return std::unexpected(config.error());
    auto client = std::make_shared<const S3Client>(std::move(*config), std::move(cancellation));
    return std::shared_ptr<ObjectStore>(std::make_shared<S3ObjectStore>(std::move(client)));
}

}  // namespace quorvel::delta::kernel::s3
