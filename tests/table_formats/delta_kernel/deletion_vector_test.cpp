#include <gtest/gtest.h>

#include "table_formats/delta/kernel/deletion_vector.hpp"

namespace dk = quorvel::delta::kernel;

// The examples of the Delta protocol document.
TEST(DeltaDeletionVector, InlineExampleDecodesToItsRows) {
    dk::DeletionVectorDescriptor dv;
    dv.storage_type = 'i';
    dv.path_or_inline_dv = "wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L";
    dv.size_in_bytes = 40;
    dv.cardinality = 6;
    dk::Engine engine;  // inline vectors read nothing
    auto rows = dk::read_deletion_vector(engine, dv);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, (std::vector<uint64_t>{3, 4, 7, 11, 18, 29}));

    dv.cardinality = 5;
    auto wrong = dk::read_deletion_vector(engine, dv);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("cardinality is 5"), std::string::npos);
}

TEST(DeltaDeletionVector, RelativePathExampleResolves) {
    dk::DeletionVectorDescriptor dv;
    dv.storage_type = 'u';
    dv.path_or_inline_dv = "ab^-aqEH.-t@S}K{vb[*k^";
    auto root = dk::Url::parse("s3://mytable/");
    auto url = dk::deletion_vector_url(dv, *root);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->text(), "s3://mytable/ab/deletion_vector_d2c639aa-8816-431a-aaf6-d3fe2512ff61.bin");

    // The random prefix is one directory name: never a way out of the table or a URL scheme.
    for (const char* prefix : {"..", ".", "a/..", "s3:", "%2E%2E"}) {
        dv.path_or_inline_dv = std::string(prefix) + "^-aqEH.-t@S}K{vb[*k^";
        auto bad = dk::deletion_vector_url(dv, *root);
        ASSERT_FALSE(bad) << prefix << " -> " << bad->text();
        EXPECT_NE(bad.error().message.find("not a directory name"), std::string::npos) << bad.error().message;
    }

    dv.storage_type = 'p';
    dv.path_or_inline_dv = "s3://mytable/deletion_vector_d2c639aa-8816-431a-aaf6-d3fe2512ff61.bin";
    EXPECT_EQ(dk::deletion_vector_url(dv, *root)->text(), dv.path_or_inline_dv);
}

TEST(DeltaDeletionVector, Z85RoundTripAndErrors) {
    // ZeroMQ's reference vector.
    std::string bytes("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8);
    EXPECT_EQ(dk::z85_encode(bytes), "HelloWorld");
    EXPECT_EQ(*dk::z85_decode("HelloWorld"), bytes);
    EXPECT_FALSE(dk::z85_decode("Hello1"));
    EXPECT_FALSE(dk::z85_decode("Hell\""));
    EXPECT_FALSE(dk::z85_decode("#####"));
}

TEST(DeltaDeletionVector, Crc32) { EXPECT_EQ(dk::crc32("123456789"), 0xCBF43926u); }

TEST(DeltaDeletionVector, BadPayloadsAreErrors) {
    std::string magic("\xD1\xD3\x39\x64", 4);
    struct Case {
        std::string data;
        const char* expected;
    } cases[] = {
        {"", "shorter than its magic"},
        {std::string("\x01\x02\x03\x04", 4), "magic number"},
        {magic, "not a valid portable"},
        {magic + std::string("\x05\0\0\0\0\0\0\0", 8), "not a valid portable"},
        {magic + std::string(8, '\xff'), "not a valid portable"},
    };
    for (const auto& c : cases) {
        auto rows = dk::decode_deletion_vector_bitmap(c.data);
        ASSERT_FALSE(rows);
        EXPECT_NE(rows.error().message.find(c.expected), std::string::npos) << rows.error().message;
    }
}
