/*
 * Checks how table locations, file references and object keys turn into URLs and local paths. A
 * location is normalised to a root that ends in a slash, and references from the log are then
 * resolved against that root. The later tests cover the escaping of keys and the rule that a
 * relative reference may not climb out of the table, first on the bare functions and then through
 * the engine's resolve().
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "table_formats/delta/kernel/object_store.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace dk = quorvel::delta::kernel;

TEST(DeltaUrl, JoinResolvesReferencesAgainstTheRoot) {
    // The closing slash matters: joining replaces whatever follows the last slash, so without it
    // "part-0.parquet" would land beside t1 instead of inside it. A leading slash keeps only
    // scheme and bucket, and a full URL replaces the root altogether.
    auto root = dk::Url::parse("s3://bucket/tables/t1/");
    ASSERT_TRUE(root);
    struct Case {
        const char* reference;
        const char* expected;
    } cases[] = {
        {"part-0.parquet", "s3://bucket/tables/t1/part-0.parquet"},
        {"a%3Db/part-0.parquet", "s3://bucket/tables/t1/a%3Db/part-0.parquet"},
        {"../other/x.parquet", "s3://bucket/tables/other/x.parquet"},
        {"/abs/x.parquet", "s3://bucket/abs/x.parquet"},
        {"file:///data/x.parquet", "file:///data/x.parquet"},
        {"s3://b2/k/x.parquet", "s3://b2/k/x.parquet"},
    };
    for (const auto& c : cases) {
        auto joined = root->join(c.reference);
        ASSERT_TRUE(joined) << c.reference;
        EXPECT_EQ(joined->text(), c.expected) << c.reference;
    }
}

TEST(DeltaUrl, PercentDecoding) {
    EXPECT_EQ(*dk::percent_decode("a%20b%3D%25"), "a b=%");
    // An escape needs two hex digits. A cut one and a non-hex one are both errors and are not
    // passed through as plain text.
    EXPECT_FALSE(dk::percent_decode("bad%2"));
    EXPECT_FALSE(dk::percent_decode("bad%zz"));
    // Slashes stay as separators while "=" is escaped here, unlike in escape_url_path below, which
    // leaves "k=v" as it is.
    EXPECT_EQ(dk::percent_encode_path("/x y/a=b"), "/x%20y/a%3Db");
}

TEST(DeltaUrl, TableLocations) {
    auto s3 = dk::parse_table_location("s3://bucket/path");
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->text(), "s3://bucket/path/");
    EXPECT_EQ(s3->host(), "bucket");

    // The table is the path: a query or fragment never moves the root to the parent directory.
    const std::pair<const char*, const char*> urls[] = {
        {"s3://bucket/dir/tbl?sig=X", "s3://bucket/dir/tbl/"},
        {"s3://bucket/dir/tbl/?sig=X", "s3://bucket/dir/tbl/"},
        {"s3://bucket/dir/tbl#frag", "s3://bucket/dir/tbl/"},
        {"s3://bucket/dir/tbl?a=1&b=2#f", "s3://bucket/dir/tbl/"},
        {"s3://bucket/a%3Fb/tbl", "s3://bucket/a%3Fb/tbl/"},
        {"s3://bucket/a%23b/tbl?x", "s3://bucket/a%23b/tbl/"},
        {"s3://bucket?x", "s3://bucket/"},
    };
    // Only a bare "?" or "#" ends the path. Their escaped forms %3F and %23 belong to a directory
    // name and stay in the root.
    for (const auto& [location, root] : urls) {
        auto parsed = dk::parse_table_location(location);
        ASSERT_TRUE(parsed) << location;
        EXPECT_EQ(parsed->text(), root) << location;
        // Proves that the slash was added: without it the join would replace "tbl" by
        // "_delta_log/".
        EXPECT_EQ(parsed->join("_delta_log/")->text(), std::string(root) + "_delta_log/") << location;
    }
    // QV_SOURCE_DIR is glued in by literal concatenation, so it has to be a string literal. Local
    // locations must exist, as the last case here shows, so the source tree has to be present when
    // the test runs.
    auto local_query = dk::parse_table_location("file://" QV_SOURCE_DIR "/tests?x=1#f");
    ASSERT_TRUE(local_query);
    EXPECT_EQ(local_query->text(), "file://" QV_SOURCE_DIR "/tests/");

    // A plain path gains the file scheme and loses its ".." step, so two spellings of one
    // directory give the same root.
    auto local = dk::parse_table_location(QV_SOURCE_DIR "/tests/../tests");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->text(), "file://" QV_SOURCE_DIR "/tests/");

    auto missing = dk::parse_table_location("/no/such/table");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Path does not exist: /no/such/table/");
}

TEST(DeltaUrl, EscapedKeysReadBackToTheKey) {
    // The percent sign has to be escaped as well, or "50%/a" would not decode back to itself. The
    // UTF-8 bytes of "é" pass unchanged, while the control byte 0x7f is escaped.
    const std::pair<const char*, const char*> cases[] = {
        {"a?b/t#1/x", "a%3Fb/t%231/x"}, {"50%/a b", "50%25/a%20b"}, {"k=v/\x7f", "k=v/%7F"}, {"caf\xc3\xa9", "caf\xc3\xa9"}};
    for (const auto& [key, shown] : cases) {
        EXPECT_EQ(dk::escape_url_path(key), shown) << key;
        EXPECT_EQ(*dk::percent_decode(dk::escape_url_path(key)), key) << key;
    }
}

TEST(DeltaUrl, RelativeReferencesStayBelowTheirBase) {
    // The column "below" counts only for relative references; the loop skips it for the others.
    // Steps are judged after decoding: "a%2F..%2F..%2Fx.parquet" becomes a/../../x.parquet, which
    // goes one level down and two up and so leaves the base. Text that cannot be decoded counts as
    // leaving it.
    struct Case {
        const char* reference;
        bool relative;
        bool below;
    } cases[] = {
        {"part-0.parquet", true, true},
        {"a%3Db/part-0.parquet", true, true},
        {"a/../b.parquet", true, true},
        {"./a/./b.parquet", true, true},
        {"../other/x.parquet", true, false},
        {"a/../../x.parquet", true, false},
        {"%2E%2E/x.parquet", true, false},
        {"a%2F..%2F..%2Fx.parquet", true, false},
        {"bad%zz", true, false},
        {"/abs/x.parquet", false, true},
        {"s3://b2/k/x.parquet", false, true},
        {"file:///data/x.parquet", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dk::is_relative_reference(c.reference), c.relative) << c.reference;
        if (c.relative) {
            EXPECT_EQ(dk::stays_below_base(c.reference), c.below) << c.reference;
        }
    }
}

TEST(DeltaUrl, EngineRefusesRelativeLogPathsThatLeaveTheRoot) {
    auto root = dk::Url::parse("file:///data/tables/t1/");
    ASSERT_TRUE(root);
    auto engine = dk::Engine::create(*root);
    ASSERT_TRUE(engine) << engine.error().message;
    // For a local root the result is a decoded file system path, not a URL. The next two lines
    // show that the bound applies to relative references only: an absolute path or a full URL may
    // point elsewhere.
    EXPECT_EQ(*(*engine)->resolve("a%20b/part-0.parquet"), "/data/tables/t1/a b/part-0.parquet");
    EXPECT_EQ(*(*engine)->resolve("/elsewhere/x.parquet"), "/elsewhere/x.parquet");
    EXPECT_EQ(*(*engine)->resolve("file:///elsewhere/y.parquet"), "/elsewhere/y.parquet");
    // The last path goes two levels down and three up, so it ends one level above the root
    // although it starts inside the log directory.
    for (const char* path : {"../t2/x.parquet", "%2E%2E/t2/x.parquet", "_delta_log/_sidecars/../../../x.parquet"}) {
        auto key = (*engine)->resolve(path);
        // The streamed *key is evaluated only if the assertion fails, which is exactly when key
        // holds a value.
        ASSERT_FALSE(key) << path << " -> " << *key;
        EXPECT_NE(key.error().message.find("leaves the table root"), std::string::npos) << key.error().message;
    }
}
