// The S3 store against a local moto server holding real tables: snapshots equal the local load
// of the same tables; listing pages, ranged reads, data files and deletion vectors work; failures
// name the bucket and key and never a secret.
#include <gtest/gtest.h>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/type.h>
#include <arrow/record_batch.h>

#include <chrono>

#include "table_formats/delta/kernel/deletion_vector.hpp"
#include "table_formats/delta/kernel/parquet_reader.hpp"
#include "table_formats/delta/kernel/s3/s3_client.hpp"
#include "table_formats/delta/kernel/scan.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"
#include "table_formats/delta_s3/test_servers.hpp"

namespace dk = quorvel::delta::kernel;
namespace s3 = quorvel::delta::kernel::s3;

namespace {

const std::string kTables = std::string(QV_SHARED_DIR) + "/delta-tables/";
// Partitioned (with special characters), checkpointed, v2 checkpoint with sidecars, deletion
// vectors, column mapping.
const std::vector<std::string> kTableNames = {
    "delta-rs/delta-0.8.0-special-partition", "delta-rs/simple_table_with_checkpoint",
    "kernel/v2-checkpoints-parquet-with-sidecars", "kernel/table-with-dv-small",
    "delta-rs/table_with_column_mapping", "delta-rs/delta-0.8.0-partitioned",
};

class S3Store : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::pair<std::string, std::string>> uploads;
        for (const auto& t : kTableNames) uploads.emplace_back(kTables + t, "tables/" + t);
        server_ = new qv_test::MotoServer(uploads);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static std::string s3_url(const std::string& table) { return "s3://" + server_->bucket + "/tables/" + table + "/"; }

    static std::shared_ptr<const dk::Engine> engine(const std::string& url,
                                                    std::map<std::string, std::string> options) {
        auto root = dk::parse_table_location(url);
        EXPECT_TRUE(root.has_value()) << url;
        auto e = dk::Engine::create(*root, options);
        EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message);
        return e ? *e : nullptr;
    }
    static std::shared_ptr<const dk::Engine> s3_engine(const std::string& table) {
        return engine(s3_url(table), server_->options());
    }
    static std::shared_ptr<const dk::Engine> local_engine(const std::string& table) {
        return engine(kTables + table, {});
    }

    static void expect_no_secret(const std::string& message) {
        EXPECT_EQ(message.find(server_->secret_access_key), std::string::npos) << message;
        EXPECT_EQ(message.find("Signature="), std::string::npos) << message;
    }

    static qv_test::MotoServer* server_;
};

qv_test::MotoServer* S3Store::server_ = nullptr;

TEST_F(S3Store, SnapshotsEqualTheLocalLoad) {
    for (const auto& table : kTableNames) {
        SCOPED_TRACE(table);
        auto remote = dk::Snapshot::load(s3_engine(table), std::nullopt);
        auto local = dk::Snapshot::load(local_engine(table), std::nullopt);
        ASSERT_TRUE(local.has_value()) << local.error().message;
        ASSERT_TRUE(remote.has_value()) << remote.error().message;
        const auto& r = **remote;
        const auto& l = **local;
        EXPECT_EQ(r.version(), l.version());
        EXPECT_EQ(r.checkpoint_version(), l.checkpoint_version());
        EXPECT_EQ(r.partition_columns(), l.partition_columns());
        EXPECT_EQ(r.protocol().min_reader_version, l.protocol().min_reader_version);
        EXPECT_EQ(r.protocol().reader_features, l.protocol().reader_features);
        auto rs = r.arrow_schema();
        auto ls = l.arrow_schema();
        ASSERT_TRUE(rs && ls);
        EXPECT_TRUE((*rs)->Equals(**ls, true));
        ASSERT_EQ(r.files().size(), l.files().size());
        ASSERT_FALSE(l.files().empty());
        for (size_t i = 0; i < l.files().size(); ++i) {
            EXPECT_EQ(r.files()[i].path, l.files()[i].path);
            EXPECT_EQ(r.files()[i].size, l.files()[i].size);
            EXPECT_EQ(r.files()[i].stats, l.files()[i].stats);
            EXPECT_EQ(r.files()[i].deletion_vector.has_value(), l.files()[i].deletion_vector.has_value());
        }
    }
    // An older version, from the commits before the checkpoint.
    auto remote = dk::Snapshot::load(s3_engine("delta-rs/simple_table_with_checkpoint"), 3);
    auto local = dk::Snapshot::load(local_engine("delta-rs/simple_table_with_checkpoint"), 3);
    ASSERT_TRUE(remote && local);
    EXPECT_EQ((*remote)->version(), 3u);
    EXPECT_EQ((*remote)->files().size(), (*local)->files().size());
}

TEST_F(S3Store, DataFilesAndDeletionVectorsReadAsLocally) {
    for (const std::string table : {"kernel/table-with-dv-small", "delta-rs/table_with_column_mapping"}) {
        SCOPED_TRACE(table);
        auto remote = dk::Snapshot::load(s3_engine(table), std::nullopt);
        auto local = dk::Snapshot::load(local_engine(table), std::nullopt);
        ASSERT_TRUE(remote && local);
        auto scan = dk::ScanBuilder(*remote).build();
        ASSERT_TRUE(scan.has_value()) << scan.error().message;
        const auto& file = (*remote)->files().front();
        auto rb = dk::read_data_file(*(*remote)->engine(), file.path, (*scan)->physical_schema());
        auto lb = dk::read_data_file(*(*local)->engine(), file.path, (*scan)->physical_schema());
        ASSERT_TRUE(rb.has_value()) << rb.error().message;
        ASSERT_TRUE(lb.has_value()) << lb.error().message;
        ASSERT_EQ(rb->size(), lb->size());
        ASSERT_FALSE(rb->empty());
        for (size_t i = 0; i < rb->size(); ++i) EXPECT_TRUE((*rb)[i]->Equals(*(*lb)[i]));
        if (file.deletion_vector) {
            auto rd = dk::read_deletion_vector(*(*remote)->engine(), *file.deletion_vector);
            auto ld = dk::read_deletion_vector(*(*local)->engine(), *file.deletion_vector);
            ASSERT_TRUE(rd.has_value()) << rd.error().message;
            ASSERT_TRUE(ld.has_value());
            EXPECT_FALSE(rd->empty());
            EXPECT_EQ(*rd, *ld);
        }
    }
}

TEST_F(S3Store, ListingFollowsContinuationTokensAndStartAfter) {
    const std::string table = "delta-rs/simple_table_with_checkpoint";
    auto remote = s3_engine(table);
    auto local = local_engine(table);
    auto rdir = remote->resolve("_delta_log/");
    auto ldir = local->resolve("_delta_log/");
    ASSERT_TRUE(rdir && ldir);
    EXPECT_EQ(*rdir, s3_url(table) + "_delta_log/");
    auto names = [](const std::vector<dk::ObjectMeta>& metas, const std::string& dir) {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const auto& m : metas) out.emplace_back(m.key.substr(dir.size()), m.size);
        return out;
    };
    auto ll = local->store->list(*ldir, "");
    ASSERT_TRUE(ll.has_value());
    ASSERT_GT(ll->size(), 5u);

    // Pages of two keys through the client itself.
    auto root = dk::parse_table_location(s3_url(table));
    auto config = s3::S3StoreConfig::from(*root, server_->options());
    ASSERT_TRUE(config.has_value());
    config->list_page_size = 2;
    s3::S3Client client(*config);
    auto paged = client.list("tables/" + table + "/_delta_log/", "");
    ASSERT_TRUE(paged.has_value()) << paged.error().message;
    ASSERT_EQ(paged->size(), ll->size());
    for (size_t i = 0; i < paged->size(); ++i) {
        EXPECT_EQ((*paged)[i].key, "tables/" + table + "/_delta_log/" + (*ll)[i].key.substr(ldir->size()));
        EXPECT_EQ((*paged)[i].size, (*ll)[i].size);
        EXPECT_GT((*paged)[i].last_modified_ms, 1'600'000'000'000);
    }

    auto rl = remote->store->list(*rdir, "");
    ASSERT_TRUE(rl.has_value());
    EXPECT_EQ(names(*rl, *rdir), names(*ll, *ldir));
    std::string after = "00000000000000000004.json";
    auto ra = remote->store->list(*rdir, *rdir + after);
    auto la = local->store->list(*ldir, *ldir + after);
    ASSERT_TRUE(ra && la);
    EXPECT_EQ(names(*ra, *rdir), names(*la, *ldir));
    EXPECT_LT(ra->size(), rl->size());
    // Sub-directories are not listed; a missing directory lists as empty.
    auto top = remote->store->list(s3_url(table), "");
    ASSERT_TRUE(top.has_value());
    for (const auto& m : *top) EXPECT_EQ(m.key.find("_delta_log/"), std::string::npos) << m.key;
    auto none = remote->store->list(s3_url("no-such-table") + "_delta_log/", "");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(S3Store, RangedReadsAndRandomAccess) {
    const std::string table = "kernel/table-with-dv-small";
    auto remote = s3_engine(table);
    auto local = local_engine(table);
    auto snap = dk::Snapshot::load(local, std::nullopt);
    ASSERT_TRUE(snap.has_value());
    const std::string path = (*snap)->files().front().path;
    auto rkey = remote->resolve(path);
    auto lkey = local->resolve(path);
    ASSERT_TRUE(rkey && lkey);
    auto whole = local->store->read(*lkey);
    ASSERT_TRUE(whole.has_value());
    auto rwhole = remote->store->read(*rkey);
    ASSERT_TRUE(rwhole.has_value());
    EXPECT_EQ(*rwhole, *whole);
    auto size = remote->store->size(*rkey);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, whole->size());
    for (auto [offset, length] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, 4}, {4, 100}, {whole->size() - 8, 8}, {whole->size(), 0}, {17, 0}}) {
        auto part = remote->store->read_range(*rkey, offset, length);
        ASSERT_TRUE(part.has_value()) << offset << "+" << length << ": " << part.error().message;
        EXPECT_EQ(*part, whole->substr(offset, length));
    }
    auto beyond = remote->store->read_range(*rkey, whole->size() - 4, 8);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_NE(beyond.error().message.find(*rkey), std::string::npos) << beyond.error().message;

    auto file = remote->store->open(*rkey);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ((*file)->GetSize().ValueOrDie(), static_cast<int64_t>(whole->size()));
    auto tail = (*file)->ReadAt(static_cast<int64_t>(whole->size()) - 10, 50).ValueOrDie();
    EXPECT_EQ(tail->ToString(), whole->substr(whole->size() - 10));
    ASSERT_TRUE((*file)->Seek(2).ok());
    auto next = (*file)->Read(6).ValueOrDie();
    EXPECT_EQ(next->ToString(), whole->substr(2, 6));
    EXPECT_EQ((*file)->Tell().ValueOrDie(), 8);

    EXPECT_EQ(remote->store->exists(*rkey), true);
    auto missing = remote->store->exists(s3_url(table) + "nope.parquet");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
}

TEST_F(S3Store, FailuresNameBucketAndKeyAndNoSecret) {
    const std::string table = "kernel/table-with-dv-small";
    // Wrong secret: the listing of the log fails, naming the location; the secret stays out.
    {
        auto options = server_->options();
        options["aws_secret_access_key"] = "wrong-secret-value-123";
        auto snap = dk::Snapshot::load(engine(s3_url(table), options), std::nullopt);
        ASSERT_FALSE(snap.has_value());
        const auto& m = snap.error().message;
        EXPECT_NE(m.find(s3_url(table) + "_delta_log/"), std::string::npos) << m;
        EXPECT_NE(m.find("SignatureDoesNotMatch"), std::string::npos) << m;
        EXPECT_EQ(m.find("wrong-secret-value-123"), std::string::npos) << m;
        expect_no_secret(m);
    }
    // Unknown access key, with a session token.
    {
        auto options = server_->options();
        options["aws_access_key_id"] = "AKIAUNKNOWN000000000";
        options["token"] = "session-token-secret-456";
        auto e = engine(s3_url(table), options);
        auto got = e->store->read(s3_url(table) + "_delta_log/00000000000000000000.json");
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().message.find("InvalidAccessKeyId"), std::string::npos) << got.error().message;
        EXPECT_NE(got.error().message.find(s3_url(table) + "_delta_log/00000000000000000000.json"), std::string::npos);
        EXPECT_EQ(got.error().message.find("session-token-secret-456"), std::string::npos);
        expect_no_secret(got.error().message);
    }
    // A missing bucket.
    {
        auto snap = dk::Snapshot::load(engine("s3://no-such-bucket/t/", server_->options()), std::nullopt);
        ASSERT_FALSE(snap.has_value());
        EXPECT_NE(snap.error().message.find("bucket 'no-such-bucket' does not exist"), std::string::npos)
            << snap.error().message;
    }
    // A missing key, and a table that is not there.
    {
        auto e = s3_engine(table);
        auto got = e->store->read(s3_url(table) + "missing.bin");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, dk::ErrorKind::NotFound);
        EXPECT_EQ(got.error().message, "file not found: " + s3_url(table) + "missing.bin");
        auto opened = e->store->open(s3_url(table) + "missing.bin");
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, dk::ErrorKind::NotFound);
        auto snap = dk::Snapshot::load(s3_engine("not-a-table"), std::nullopt);
        ASSERT_FALSE(snap.has_value());
        EXPECT_NE(snap.error().message.find(s3_url("not-a-table")), std::string::npos) << snap.error().message;
    }
}

}  // namespace
