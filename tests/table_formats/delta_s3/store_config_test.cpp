// Which locations and options make an S3 store, and where its requests go.
#include <gtest/gtest.h>

#include "table_formats/delta/kernel/object_store.hpp"
#include "table_formats/delta/kernel/s3/store_config.hpp"

namespace dk = quorvel::delta::kernel;
namespace s3 = quorvel::delta::kernel::s3;

namespace {

dk::Result<s3::S3StoreConfig> config(const std::string& url, std::map<std::string, std::string> options = {}) {
    auto root = dk::parse_table_location(url);
    EXPECT_TRUE(root.has_value()) << url;
    return s3::S3StoreConfig::from(*root, options);
}

}  // namespace

TEST(S3StoreConfig, LocationsGiveBucketRegionAndEndpoint) {
    struct Case {
        std::string url;
        std::map<std::string, std::string> options;
        std::string bucket, region, scheme, host;
        bool virtual_hosted;
    };
    const Case cases[] = {
        {"s3://bkt/t", {}, "bkt", "us-east-1", "https", "s3.us-east-1.amazonaws.com", true},
        {"s3a://bkt/t", {{"AWS_REGION", "eu-west-1"}}, "bkt", "eu-west-1", "https", "s3.eu-west-1.amazonaws.com", true},
        {"s3://my.bkt/t", {{"default_region", "eu-west-2"}}, "my.bkt", "eu-west-2", "https", "s3.eu-west-2.amazonaws.com",
         false},
        {"s3://bkt/t", {{"region", "ap-south-1"}, {"aws_default_region", "eu-west-2"}}, "bkt", "ap-south-1", "https",
         "s3.ap-south-1.amazonaws.com", true},
        {"s3://bkt/t", {{"Endpoint", "http://127.0.0.1:9000"}, {"ALLOW_HTTP", "true"}}, "bkt", "us-east-1", "http",
         "127.0.0.1:9000", false},
        {"s3://bkt/t", {{"aws_endpoint_url", "https://minio.local"}, {"virtual_hosted_style_request", "true"}}, "bkt",
         "us-east-1", "https", "minio.local", true},
        {"https://bkt.s3.us-west-2.amazonaws.com/t", {}, "bkt", "us-west-2", "https", "s3.us-west-2.amazonaws.com",
         true},
        {"https://s3.eu-central-1.amazonaws.com/bkt/t", {}, "bkt", "eu-central-1", "https",
         "s3.eu-central-1.amazonaws.com", false},
        {"HTTPS://S3.AMAZONAWS.COM/bkt/t", {}, "bkt", "us-east-1", "https", "s3.amazonaws.com", false},
        {"https://acct.r2.cloudflarestorage.com/bkt/t", {}, "bkt", "auto", "https", "acct.r2.cloudflarestorage.com",
         false},
    };
    for (const auto& c : cases) {
        auto got = config(c.url, c.options);
        ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message;
        EXPECT_EQ(got->bucket, c.bucket) << c.url;
        EXPECT_EQ(got->region, c.region) << c.url;
        EXPECT_EQ(got->endpoint_scheme, c.scheme) << c.url;
        EXPECT_EQ(got->endpoint_host, c.host) << c.url;
        EXPECT_EQ(got->virtual_hosted_style, c.virtual_hosted) << c.url;
        EXPECT_TRUE(got->skip_signature) << "no credentials: unsigned";
    }
}

TEST(S3StoreConfig, CredentialsAndFlags) {
    auto got = config("s3://bkt/t", {{"ACCESS_KEY_ID", "AK"}, {"secret_access_key", "SK"}, {"aws_token", "ST"},
                                     {"unsigned_payload", "TRUE"}, {"timeout", "250ms"}, {"connect_timeout", "2s"}});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->credentials.access_key_id, "AK");
    EXPECT_EQ(got->credentials.secret_access_key, "SK");
    EXPECT_EQ(got->credentials.session_token, "ST");
    EXPECT_FALSE(got->skip_signature);
    EXPECT_TRUE(got->unsigned_payload);
    EXPECT_EQ(got->timeout.count(), 250);
    EXPECT_EQ(got->connect_timeout.count(), 2000);
    auto skipped = config("s3://bkt/t", {{"access_key_id", "AK"}, {"secret_access_key", "SK"}, {"skip_signature", "1"}});
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(skipped->skip_signature);
    // Keys of other stores are none of ours.
    EXPECT_TRUE(config("s3://bkt/t", {{"azure_storage_account_name", "x"}, {"AWS_PROFILE", "p"}}).has_value());
}

TEST(S3StoreConfig, OtherLocationsAndBadOptionsAreRefused) {
    const std::pair<std::string, std::map<std::string, std::string>> refused[] = {
        {"gs://bkt/t", {}},
        {"az://container/t", {}},
        {"abfss://c@acct.dfs.core.windows.net/t", {}},
        {"http://s3.amazonaws.com/bkt/t", {}},
        {"http://127.0.0.1:9000/bkt/t", {{"allow_http", "true"}}},
        {"https://example.com/bkt/t", {}},
        {"https://s3.amazonaws.com.evil.net/bkt/t", {}},
        {"https://evilamazonaws.com/bkt/t", {}},
        {"https://user:pw@s3.amazonaws.com/bkt/t", {}},
        {"s3://bkt/t", {{"endpoint", "http://127.0.0.1:9000"}}},  // plain HTTP without allow_http
        {"s3://bkt/t", {{"endpoint", "ftp://host"}}},
        {"s3://bkt/t", {{"allow_http", "maybe"}}},
        {"s3://bkt/t", {{"timeout", "soon"}}},
        {"s3://bkt/t", {{"access_key_id", "AK"}}},  // half a key pair
        {"s3://bkt/t", {{"web_identity_token_file", "/f"}, {"role_arn", "arn"}}},
        {"s3://bkt/t", {{"container_credentials_relative_uri", "/v2/creds"}}},
    };
    for (const auto& [url, options] : refused) {
        auto root = dk::parse_table_location(url);
        ASSERT_TRUE(root.has_value()) << url;
        auto store = dk::make_object_store(*root, options);
        EXPECT_FALSE(store.has_value()) << url;
    }
}

// A refused option is named by its key as given, and its value never shows: it may be a secret.
TEST(S3StoreConfig, ARefusedOptionIsNamedByItsKeyNeverByItsValue) {
    const std::string v = "Sekrit-V4lue-9d1f";
    struct Case {
        std::map<std::string, std::string> options;
        std::string named;  // "S3 storage option `<key>` ..." and why, up to the first ':' or '('
    };
    const Case cases[] = {
        {{{"allow_http", v}}, "`allow_http` is not a flag"},
        {{{"AWS_SKIP_SIGNATURE", v}}, "`AWS_SKIP_SIGNATURE` is not a flag"},
        {{{"timeout", v}}, "`timeout` is not a duration of more than 0 and at most 1 hour"},
        {{{"connect_timeout", v + "ms"}}, "`connect_timeout` is not a duration of more than 0 and at most 1 hour"},
        {{{"endpoint", "ftp://" + v}}, "`endpoint` is not an http:// or https:// URL"},
        {{{"endpoint_url", v}}, "`endpoint_url` is not a URL"},
        {{{"aws_endpoint", "https://ak:" + v + "@minio.local"}}, "`aws_endpoint` carries user information"},
        {{{"endpoint", "https://minio.local/?x=" + v}}, "`endpoint` carries a query"},
        {{{"endpoint", "http://" + v + ".local:9000"}}, "`endpoint` is a plain http:// URL, and allow_http is not set"},
        {{{"AWS_ACCESS_KEY_ID", v}}, "`AWS_ACCESS_KEY_ID` is given without `secret_access_key`"},
        {{{"access_key_id", v}, {"secret_access_key", ""}}, "`access_key_id` is given without `secret_access_key`"},
        {{{"secret_access_key", v}}, "`secret_access_key` is given without `access_key_id`"},
        {{{"web_identity_token_file", "/run/" + v}, {"role_arn", v}}, "`web_identity_token_file` is refused"},
        {{{"container_credentials_relative_uri", "/v2/" + v}}, "`container_credentials_relative_uri` is refused"},
        {{{"aws_container_credentials_full_uri", "http://169.254.170.2/" + v}},
         "`aws_container_credentials_full_uri` is refused"},
    };
    for (const auto& c : cases) {
        auto got = config("s3://bkt/t", c.options);
        ASSERT_FALSE(got.has_value()) << c.named;
        const auto& message = got.error().message;
        EXPECT_TRUE(message.starts_with("S3 storage option " + c.named)) << message;
        EXPECT_EQ(message.find(v), std::string::npos) << message;
    }
    // Both credential providers are named when both are given.
    auto two = config("s3://bkt/t", {{"web_identity_token_file", "/f"}, {"container_credentials_relative_uri", "/c"}});
    ASSERT_FALSE(two.has_value());
    EXPECT_TRUE(two.error().message.starts_with(
        "S3 storage options `container_credentials_relative_uri`, `web_identity_token_file` are refused"))
        << two.error().message;
}

TEST(S3StoreConfig, AnotherStoreIsNamedByItsSchemeNotItsLocation) {
    for (const std::string url : {"gs://bkt/dir/t", "az://user:pw@container/t", "abfss://c@acct.dfs.core.windows.net/t"}) {
        auto root = dk::parse_table_location(url);
        ASSERT_TRUE(root.has_value()) << url;
        auto store = dk::make_object_store(*root, {});
        ASSERT_FALSE(store.has_value()) << url;
        const auto scheme = url.substr(0, url.find(':'));
        EXPECT_TRUE(store.error().message.starts_with("no object store for scheme `" + scheme + "`: "))
            << store.error().message;
        EXPECT_EQ(store.error().message.find("bkt"), std::string::npos) << store.error().message;
        EXPECT_EQ(store.error().message.find("pw"), std::string::npos) << store.error().message;
        EXPECT_EQ(store.error().message.find("acct"), std::string::npos) << store.error().message;
    }
}

TEST(S3StoreConfig, KeysOfOtherBucketsAreRefused) {
    auto root = dk::parse_table_location("s3://bkt/t/");
    ASSERT_TRUE(root.has_value());
    auto store = dk::make_object_store(*root, {});
    ASSERT_TRUE(store.has_value());
    // A store key shows the object key as a URL path would: escaped where a text would be cut.
    auto key = (*store)->key_for(*dk::Url::parse("s3://bkt/t/a%20b%3Fc%23d%25e%3Df.parquet"));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "s3://bkt/t/a%20b%3Fc%23d%25e=f.parquet");
    EXPECT_FALSE((*store)->key_for(*dk::Url::parse("s3://other/t/x")).has_value());
    EXPECT_FALSE((*store)->key_for(*dk::Url::parse("file:///etc/passwd")).has_value());
    EXPECT_FALSE((*store)->read("/etc/passwd").has_value());
}
