// Expected signatures are the published examples of the S3 Signature Version 4 documentation
// ("Examples: Signature Calculations"), with its example credentials.
#include <gtest/gtest.h>

#include "table_formats/delta/kernel/s3/sigv4.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace dk = quorvel::delta::kernel;
namespace s3 = quorvel::delta::kernel::s3;

namespace {

const s3::Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

std::string header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return {};
}

}  // namespace

TEST(SigV4, MatchesTheDocumentedExamples) {
    struct Case {
        const char* name;
        s3::SigningRequest request;
        const char* authorization;
    };
    const Case cases[] = {
        {"GET object with a range",
         {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}},
          std::string(s3::kEmptyPayloadSha256)},
         "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
         "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
         "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"GET bucket (list objects)",
         {"GET", "examplebucket.s3.amazonaws.com", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {},
          std::string(s3::kEmptyPayloadSha256)},
         "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
         "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
         "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        auto headers = s3::sign_v4(c.request, kExampleCredentials, "us-east-1", "s3", "20130524T000000Z");
        EXPECT_EQ(header(headers, "authorization"), c.authorization) << c.name;
        EXPECT_EQ(header(headers, "x-amz-date"), "20130524T000000Z") << c.name;
        EXPECT_EQ(header(headers, "x-amz-content-sha256"), s3::kEmptyPayloadSha256) << c.name;
        EXPECT_EQ(header(headers, "x-amz-security-token"), "") << c.name;
    }
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
    s3::Credentials with_token = kExampleCredentials;
    with_token.session_token = "FQoGZXIvYXdzEXAMPLETOKEN";
    s3::SigningRequest request{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {},
                               std::string(s3::kEmptyPayloadSha256)};
    auto headers = s3::sign_v4(request, with_token, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_EQ(header(headers, "x-amz-security-token"), "FQoGZXIvYXdzEXAMPLETOKEN");
    EXPECT_NE(header(headers, "authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos);
    auto without = s3::sign_v4(request, kExampleCredentials, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_NE(header(headers, "authorization"), header(without, "authorization"));
}

TEST(SigV4, EncodingFollowsRfc3986) {
    EXPECT_EQ(dk::percent_encode("a b/c~d_e.f-g+h=*", true), "a%20b/c~d_e.f-g%2Bh%3D%2A");
    EXPECT_EQ(dk::percent_encode("a/b", false), "a%2Fb");
    EXPECT_EQ(dk::percent_encode("\xc3\xa9", false), "%C3%A9");
    EXPECT_EQ(s3::canonical_query({{"prefix", "a/b c"}, {"list-type", "2"}, {"delimiter", "/"}}),
              "delimiter=%2F&list-type=2&prefix=a%2Fb%20c");
    EXPECT_EQ(s3::sha256_hex(""), s3::kEmptyPayloadSha256);
}
