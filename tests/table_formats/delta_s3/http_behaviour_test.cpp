// What the S3 store sends and how it copes with a misbehaving server: a scripted local server
// records the requests and answers, stalls or hangs up.
#include <gtest/gtest.h>

#include <chrono>

#include "table_formats/delta/kernel/object_store.hpp"
#include "table_formats/delta_s3/test_servers.hpp"

namespace dk = quorvel::delta::kernel;
using qv_test::ScriptedServer;

namespace {

// The options are taken by value, so the shared credentials stay unchanged while the server's
// address is filled in. An endpoint set by the caller is overwritten; a test that needs another
// one builds its store itself. allow_http is set because the local server speaks plain HTTP.
std::shared_ptr<dk::ObjectStore> store_for(const ScriptedServer& server, std::map<std::string, std::string> options) {
    options["endpoint"] = server.endpoint();
    options["allow_http"] = "true";
    auto root = dk::parse_table_location("s3://bkt/dir/");
    EXPECT_TRUE(root.has_value());
    auto store = dk::make_object_store(*root, options);
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return *store;
}

// The names mix the prefixed and the short spelling, and both have to work. The values are
// distinctive, so the tests can search requests and error messages for them.
const std::map<std::string, std::string> kCredentials = {
    {"aws_access_key_id", "AKIDEXAMPLE"}, {"aws_secret_access_key", "very-secret-key"}, {"session_token", "tok-123"}};

// The steady clock does not jump when the system time is changed, so the time limits below hold.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(S3Http, SignedRangedGetIsPathStyleWithToken) {
    ScriptedServer server({ScriptedServer::reply(206, "ell")});
    auto store = store_for(server, kCredentials);
    // The arguments are offset and length, while the HTTP range names the first and last byte,
    // both included: offset 1 and length 3 give 1 + 3 - 1 = 3, so "bytes=1-3".
    auto got = store->read_range("s3://bkt/dir/a b+c.bin", 1, 3);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "ell");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    // Path style puts the bucket into the path. The space becomes %20 and the plus %2B, so neither
    // can be mistaken for the other.
    EXPECT_TRUE(r.starts_with("GET /bkt/dir/a%20b%2Bc.bin HTTP/1.1\r\n")) << r;
    EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nrange: bytes=1-3\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nx-amz-security-token: tok-123\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nauthorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"), std::string::npos) << r;
    // The signature covers the range and the session token too. Names are in lower case and
    // sorted, as the signing scheme requires, and the comma at the end of the search text makes
    // sure that no further header follows in the list.
    EXPECT_NE(r.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos)
        << r;
}

TEST(S3Http, UnsignedPayloadAndRequesterPays) {
    // The size comes from the Content-Length header alone. The reply to a HEAD request has no
    // body, so a client that waited for 42 bytes would hang.
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n"});
    auto options = kCredentials;
    options["aws_unsigned_payload"] = "true";
    options["request_payer"] = "true";
    auto store = store_for(server, options);
    auto size = store->size("s3://bkt/dir/k");
    ASSERT_TRUE(size.has_value()) << size.error().message;
    EXPECT_EQ(*size, 42u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_TRUE(r.starts_with("HEAD /bkt/dir/k HTTP/1.1\r\n")) << r;
    // This fixed text takes the place of the body hash, but the header itself is still sent and
    // signed.
    EXPECT_NE(r.find("\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nx-amz-request-payer: requester\r\n"), std::string::npos) << r;
    // The request-payer header has joined the signed list, and range is gone because a HEAD
    // request for the size sends none.
    EXPECT_NE(r.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-request-payer;x-amz-security-token,"),
              std::string::npos)
        << r;
}

TEST(S3Http, SkipSignatureAndVirtualHostedStyle) {
    ScriptedServer server({ScriptedServer::reply(200, "<ListBucketResult><IsTruncated>false</IsTruncated>"
                                                      "<Contents><Key>dir/x&amp;&#xE9;y.json</Key><Size>5</Size>"
                                                      "<LastModified>2024-01-02T03:04:05.678Z</LastModified></Contents>"
                                                      "</ListBucketResult>")});
    // The credentials are passed on purpose: skip_signature has to win over them, and the checks
    // at the end look for both the signature and the token.
    auto options = kCredentials;
    options["skip_signature"] = "true";
    options["virtual_hosted_style_request"] = "true";
    options["allow_http"] = "true";
    // Virtual hosted style puts the bucket in front of the host, which needs a host name and not
    // an IP address. store_for would put its own endpoint back, so the store is built here
    // directly.
    options["endpoint"] = "http://localhost:" + std::to_string(server.port);
    auto root = dk::parse_table_location("s3://bkt/dir/");
    auto store = dk::make_object_store(*root, options);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    auto listed = (*store)->list("s3://bkt/dir/", "s3://bkt/dir/a");
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    // Entities in the listing are decoded: &amp; gives "&" and &#xE9; gives "é", two bytes in
    // UTF-8. The key comes back as a full URL with the bucket, not as the bare key from the XML.
    EXPECT_EQ((*listed)[0].key, "s3://bkt/dir/x&\xc3\xa9y.json");
    EXPECT_EQ((*listed)[0].size, 5u);
    // Milliseconds since 1970, so the .678 of the listed time survives as the last three digits.
    EXPECT_EQ((*listed)[0].last_modified_ms, 1704164645678);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    // The bucket has moved to the host, so the path is just "/". The start position is given as a
    // URL but sent as the bare key "dir/a", and the parameters are in sorted order.
    EXPECT_TRUE(r.starts_with("GET /?delimiter=%2F&list-type=2&prefix=dir%2F&start-after=dir%2Fa HTTP/1.1\r\n")) << r;
    EXPECT_NE(r.find("\r\nHost: bkt.localhost:" + std::to_string(server.port) + "\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("authorization"), std::string::npos) << r;
    EXPECT_EQ(r.find("tok-123"), std::string::npos) << r;
}

TEST(S3Http, ServerErrorsAreRetriedWithBackoff) {
    // An error status and a dropped connection are both retried: three scripted entries, three
    // requests, and the caller sees only the final success.
    ScriptedServer server({ScriptedServer::reply(503, "<Error><Code>SlowDown</Code></Error>"), ScriptedServer::kHangUp,
                           ScriptedServer::reply(200, "hello")});
    auto store = store_for(server, kCredentials);
    auto got = store->read("s3://bkt/dir/k");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "hello");
    EXPECT_EQ(server.requests().size(), 3u);

    // The one scripted reply serves every attempt. The store gives up after the first try and
    // three retries, hence four requests.
    ScriptedServer failing({ScriptedServer::reply(500, "<Error><Code>InternalError</Code></Error>")});
    auto other = store_for(failing, kCredentials);
    auto failed = other->read("s3://bkt/dir/k");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failing.requests().size(), 4u);
    EXPECT_NE(failed.error().message.find("s3://bkt/dir/k"), std::string::npos) << failed.error().message;
    EXPECT_NE(failed.error().message.find("after 4 attempts"), std::string::npos) << failed.error().message;
    // The last server error is kept in the message, next to the URL and the number of attempts.
    EXPECT_NE(failed.error().message.find("InternalError"), std::string::npos) << failed.error().message;
}

TEST(S3Http, ClientErrorsAreNotRetried) {
    // Asking again would not change a refusal, so a 403 ends after one request. size() sends HEAD,
    // whose reply has no body to read, so the status is what the message is checked for.
    ScriptedServer server({ScriptedServer::reply(
        403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message><SignatureProvided>abc</SignatureProvided></Error>")});
    auto store = store_for(server, kCredentials);
    auto got = store->size("s3://bkt/dir/k");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(got.error().message.find("s3://bkt/dir/k"), std::string::npos);
    EXPECT_NE(got.error().message.find("403"), std::string::npos);
}

TEST(S3Http, StallingAndHangingUpServersFailInTime) {
    // Each behaviour gets a server of its own, so the request counts do not mix, and the trace
    // names the behaviour in a failure.
    for (const char* behaviour : {ScriptedServer::kStall, ScriptedServer::kHangUp}) {
        SCOPED_TRACE(behaviour);
        ScriptedServer server({behaviour});
        auto options = kCredentials;
        // The timeout applies to each attempt. A stalling server therefore costs about 4 x 0.3 =
        // 1.2 seconds plus the waits between attempts, well under the limit of 10 seconds checked
        // below.
        options["timeout"] = "300ms";
        auto store = store_for(server, options);
        auto started = std::chrono::steady_clock::now();
        auto got = store->read("s3://bkt/dir/_delta_log/00000000000000000000.json");
        ASSERT_FALSE(got.has_value());
        EXPECT_LT(seconds_since(started), 10.0);
        const auto& m = got.error().message;
        EXPECT_NE(m.find("s3://bkt/dir/_delta_log/00000000000000000000.json"), std::string::npos) << m;
        EXPECT_NE(m.find("after 4 attempts"), std::string::npos) << m;
        // Error messages can end up in logs, so neither the secret key nor the session token may
        // appear in them.
        EXPECT_EQ(m.find("very-secret-key"), std::string::npos) << m;
        EXPECT_EQ(m.find("tok-123"), std::string::npos) << m;
        EXPECT_EQ(server.requests().size(), 4u);
        // Through a Parquet-style random access file as well.
        if (behaviour == std::string(ScriptedServer::kStall)) {
            // Opening alone already has to fail, before any read. The check above compares with a
            // std::string so that the text is compared and not the two pointers.
            auto opened = store->open("s3://bkt/dir/part-0.parquet");
            ASSERT_FALSE(opened.has_value());
            EXPECT_NE(opened.error().message.find("s3://bkt/dir/part-0.parquet"), std::string::npos);
        }
    }
}
