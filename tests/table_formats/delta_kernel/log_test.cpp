/*
 * Checks how Delta log file names are classified and how the newline-separated JSON actions of a
 * commit become a typed batch. A name is judged by its text and yields a kind and a version, or
 * nothing. Parsing actions returns either a batch or an error with a message, and the error cases
 * look for a telling part of that message.
 */
#include <gtest/gtest.h>

#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/log_segment.hpp"

namespace dk = quorvel::delta::kernel;

TEST(DeltaLogFiles, NamesAreClassified) {
    // The version has a fixed width, so the name that is one digit short is refused, as is part 4
    // of a 3-part checkpoint. A compaction of versions 4 to 6 reports its start, 4.
    struct Case {
        const char* name;
        bool valid;
        dk::LogFileKind kind;
        uint64_t version;
    } cases[] = {
        {"00000000000000000007.json", true, dk::LogFileKind::Commit, 7},
        {"00000000000000000010.checkpoint.parquet", true, dk::LogFileKind::ClassicCheckpoint, 10},
        {"00000000000000000010.checkpoint.0000000002.0000000003.parquet", true, dk::LogFileKind::MultiPartCheckpoint, 10},
        {"00000000000000000010.checkpoint.80a083e8-7026-4e79-81be-64bd76c43a11.json", true, dk::LogFileKind::UuidCheckpoint, 10},
        {"00000000000000000004.00000000000000000006.compacted.json", true, dk::LogFileKind::Compaction, 4},
        {"00000000000000000001.crc", true, dk::LogFileKind::Crc, 1},
        {"_last_checkpoint", false, {}, 0},
        {"0000000000000000007.json", false, {}, 0},
        {"00000000000000000010.checkpoint.0000000004.0000000003.parquet", false, {}, 0},
    };
    for (const auto& c : cases) {
        auto f = dk::parse_log_file_name(c.name);
        ASSERT_EQ(f.has_value(), c.valid) << c.name;
        if (!c.valid) continue;
        EXPECT_EQ(f->kind, c.kind) << c.name;
        EXPECT_EQ(f->version, c.version) << c.name;
    }
}

TEST(DeltaActions, ParsesCommitLines) {
    std::string commit =
        R"({"commitInfo":{"timestamp":1,"inCommitTimestamp":77}})" "\n"
        R"({"protocol":{"minReaderVersion":3,"minWriterVersion":7,"readerFeatures":["deletionVectors"],"writerFeatures":["deletionVectors"]}})" "\n"
        R"({"add":{"path":"p%3D1/f.parquet","partitionValues":{"p":"1","q":null},"size":10,"modificationTime":5,"dataChange":true,"stats":"{\"numRecords\":3}","deletionVector":{"storageType":"u","pathOrInlineDv":"ab^-aqEH.-t@S}K{vb[*k^","offset":4,"sizeInBytes":40,"cardinality":6}}})" "\n"
        R"({"remove":{"path":"old.parquet","deletionTimestamp":9,"dataChange":true}})" "\n"
        R"({"unknownAction":{"x":[1,2,{"y":null}]}})" "\n";
    auto batch = dk::parse_json_actions(commit, "c.json");
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_TRUE(batch->protocol);
    EXPECT_EQ(batch->protocol->min_reader_version, 3);
    // Taken from inCommitTimestamp, not from the plain timestamp of 1 in the same commitInfo.
    EXPECT_EQ(batch->in_commit_timestamp, 77);
    ASSERT_EQ(batch->adds.size(), 1u);
    const auto& add = batch->adds[0];
    // Parsing keeps the percent escapes; turning them into a storage path is not done here.
    EXPECT_EQ(add.path, "p%3D1/f.parquet");
    EXPECT_EQ(add.partition_values.at("p"), "1");
    // at() throws for a missing key, so this also shows that a JSON null stays in the map as a key
    // with an empty value.
    EXPECT_FALSE(add.partition_values.at("q").has_value());
    ASSERT_TRUE(add.deletion_vector);
    // The id joins the storage type "u", the path text, and "@" with the offset 4.
    EXPECT_EQ(add.deletion_vector->unique_id(), "uab^-aqEH.-t@S}K{vb[*k^@4");
    ASSERT_EQ(batch->removes.size(), 1u);
    EXPECT_EQ(batch->removes[0].path, "old.parquet");
}

TEST(DeltaActions, BadLinesNameTheFileAndLine) {
    struct Case {
        const char* content;
        const char* expected;
    } cases[] = {
        {"{\"add\":{\"path\":\"a\",\"size\":1}}\n{\"add\":{\"path\":", "invalid JSON in c.json at line 2"},
        {"{\"add\":{\"size\":1}}", "invalid action in c.json at line 1: add action without a path"},
        {"{\"protocol\":{\"minReaderVersion\":1}}\n{\"protocol\":{\"minReaderVersion\":1}}", "more than one protocol action"},
        {"[1,2]", "invalid JSON in c.json at line 1"},
        {"{\"add\":{\"path\":\"a\",\"size\":\"x\"}}", "invalid action in c.json at line 1"},
    };
    for (const auto& c : cases) {
        auto batch = dk::parse_json_actions(c.content, "c.json");
        ASSERT_FALSE(batch) << c.content;
        EXPECT_NE(batch.error().message.find(c.expected), std::string::npos) << batch.error().message;
    }
}
