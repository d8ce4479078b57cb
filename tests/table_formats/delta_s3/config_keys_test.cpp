/*
 * Checks two string lookups of the S3 code: option names that map to one canonical key, and host
 * names that are tested against service domains. Option names have to match exactly, including
 * case. Host names are compared without regard to case and match either a whole domain or a name
 * below it.
 */
#include <gtest/gtest.h>

#include "table_formats/delta/kernel/s3/config_keys.hpp"

namespace s3 = quorvel::delta::kernel::s3;

TEST(S3ConfigKeys, EverySpellingGivesOneCanonicalName) {
    // Several spellings share one target, for instance "token", "aws_token" and "session_token"
    // all give aws_session_token, so later code has to look for a single name. The "aws_" prefix
    // is optional in the input but present in every canonical name.
    const std::pair<const char*, const char*> cases[] = {
        {"aws_access_key_id", "aws_access_key_id"}, {"access_key_id", "aws_access_key_id"},
        {"aws_secret_access_key", "aws_secret_access_key"}, {"secret_access_key", "aws_secret_access_key"},
        {"aws_session_token", "aws_session_token"}, {"session_token", "aws_session_token"},
        {"aws_token", "aws_session_token"}, {"token", "aws_session_token"},
        {"aws_region", "aws_region"}, {"region", "aws_region"},
        {"aws_default_region", "aws_region"}, {"default_region", "aws_region"},
        {"aws_endpoint", "aws_endpoint"}, {"endpoint", "aws_endpoint"},
        {"aws_endpoint_url", "aws_endpoint"}, {"endpoint_url", "aws_endpoint"},
        {"aws_allow_http", "aws_allow_http"}, {"allow_http", "aws_allow_http"},
        {"aws_virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
        {"virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
        {"bucket", "aws_bucket"}, {"aws_bucket_name", "aws_bucket"},
        {"skip_signature", "aws_skip_signature"}, {"unsigned_payload", "aws_unsigned_payload"},
        {"web_identity_token_file", "aws_web_identity_token_file"}, {"role_arn", "aws_role_arn"},
        {"role_session_name", "aws_role_session_name"}, {"endpoint_url_sts", "aws_endpoint_url_sts"},
        {"container_credentials_relative_uri", "aws_container_credentials_relative_uri"},
        {"container_credentials_full_uri", "aws_container_credentials_full_uri"},
        {"container_authorization_token_file", "aws_container_authorization_token_file"},
        {"metadata_endpoint", "aws_metadata_endpoint"}, {"imdsv1_fallback", "aws_imdsv1_fallback"},
    };
    for (const auto& [key, canonical] : cases) {
        auto got = s3::canonical_s3_config_key(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(*got, canonical) << key;
    }
    // Unknown names give an empty result, not an error. "AWS_REGION" shows that case is not
    // folded, so a caller has to pass lower case; "regionx" and "aws_secret" show that a longer or
    // shorter form of a known key does not count.
    for (const char* other : {"aws_profile", "", "AWS_REGION", "regionx", "aws_secret", "path"}) {
        EXPECT_FALSE(s3::canonical_s3_config_key(other).has_value()) << other;
    }
}

TEST(S3ConfigKeys, ServiceHostsAreTheDomainOrADotBoundedSuffix) {
    for (const char* host : {"amazonaws.com", "s3.amazonaws.com", "bucket.s3.us-west-2.AMAZONAWS.com",
                             "r2.cloudflarestorage.com", "acct.r2.cloudflarestorage.com"}) {
        EXPECT_TRUE(s3::is_s3_service_host(host)) << host;
    }
    // The match has to begin at a dot or at the start of the host. "evilamazonaws.com" ends in the
    // same letters but is a different domain, and "amazonaws.com.evil.net" has the domain at the
    // wrong end. The empty, "." and "com" inputs are shorter than any accepted domain.
    for (const char* host : {"evilamazonaws.com", "amazonaws.com.evil.net", "xr2.cloudflarestorage.com",
                             "127.0.0.1", "", ".", "com"}) {
        EXPECT_FALSE(s3::is_s3_service_host(host)) << host;
    }
    EXPECT_TRUE(s3::is_r2_host("a.r2.cloudflarestorage.com"));
    // The R2 check is the narrower one: this host passed as a service host above but is not an R2
    // host.
    EXPECT_FALSE(s3::is_r2_host("s3.amazonaws.com"));
}
