/*
 * These tests cover how S3 locations are recognised, how an authentication mode is derived from
 * option keys, and how AWS_ environment variables are merged under the request's own options. The
 * last two tests follow those rules into load_delta_source and into the text of snapshot errors.
 * Together they pin down two boundaries: environment credentials reach only genuine S3 hosts, and
 * credentials embedded in a URL don't reach an error message.
 */
#include <gtest/gtest.h>

#include "table_formats/delta/s3_options.hpp"
#include "table_formats/delta/source.hpp"

namespace d = quorvel::delta;
using Mode = d::S3AuthMode;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

d::StorageOptions keys(std::initializer_list<const char*> names) {
  d::StorageOptions out;
  for (const auto* n : names) out.emplace(n, "");  // only keys count, empty values too
  return out;
}

TEST(S3Location, SchemesAndServiceHosts) {
  struct Case {
    const char* location;
    bool s3;
  };
  // Schemes and hosts are matched without regard to case. An https URL counts only when its host
  // is a service domain or a subdomain of one; the same host over plain http does not. An s3 URL
  // without a bucket is refused too.
  const Case cases[] = {
      {"s3://bucket/table", true},
      {"S3A://bucket/table", true},
      {"s3a://bucket/path/to/table/", true},
      {"https://bucket.s3.us-east-1.amazonaws.com/table", true},
      {"https://S3.EU-WEST-1.AMAZONAWS.COM/bucket/table", true},
      {"https://amazonaws.com/bucket", true},
      {"https://acct.r2.cloudflarestorage.com/bucket/t", true},
      {"https://r2.cloudflarestorage.com/bucket/t", true},
      // Look-alike hosts get no S3 treatment (and no AWS_ variables): the domain must be "."-bounded.
      {"https://evilamazonaws.com/bucket/table", false},
      {"https://bucket.s3.amazonaws.com.evil.example/table", false},
      {"https://acctr2.cloudflarestorage.com/bucket", false},
      {"http://bucket.s3.amazonaws.com/table", false},
      {"gs://bucket/table", false},
      {"az://container/table", false},
      {"s3:///no-host", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d::is_s3_location(c.location), c.s3) << c.location;
    // A mode exists exactly when the location is S3, so callers can use its absence as the sign of
    // a location that isn't.
    EXPECT_EQ(d::derive_s3_auth_mode(c.location, {}).has_value(), c.s3) << c.location;
  }
  EXPECT_FALSE(d::derive_s3_auth_mode(QV_SHARED_DIR, {}).has_value());
}

TEST(S3AuthModes, FirstMatchingRuleWins) {
  struct Case {
    d::StorageOptions options;
    Mode mode;
  };
  // Complete sets win in order: static keys beat a role_arn given beside them. A web identity
  // needs both token file and role, so the token file alone is OtherExplicit, and with a relative
  // container URI it falls through to ExplicitContainer. A full container URI counts as a
  // container only together with its token file. Region, endpoint and allow_http are not
  // credentials and leave the implicit chain in place.
  const Case cases[] = {
      {{}, Mode::ImplicitProviderChain},
      {keys({"aws_access_key_id", "AWS_SECRET_ACCESS_KEY"}), Mode::ExplicitStatic},
      {keys({"Access_Key_Id", "secret_access_key", "role_arn"}), Mode::ExplicitStatic},
      {keys({"web_identity_token_file", "role_arn"}), Mode::ExplicitWebIdentity},
      {keys({"web_identity_token_file"}), Mode::OtherExplicit},
      {keys({"web_identity_token_file", "container_credentials_relative_uri"}), Mode::ExplicitContainer},
      {keys({"container_credentials_full_uri"}), Mode::OtherExplicit},
      {keys({"container_credentials_full_uri", "container_authorization_token_file"}), Mode::ExplicitContainer},
      {keys({"aws_access_key_id"}), Mode::OtherExplicit},
      {keys({"token"}), Mode::OtherExplicit},
      {keys({"aws_skip_signature"}), Mode::OtherExplicit},
      {keys({"region", "endpoint", "allow_http"}), Mode::ImplicitProviderChain},
  };
  for (const auto& c : cases) {
    const auto mode = d::derive_s3_auth_mode("s3://bucket/table", c.options);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, c.mode) << d::to_string(c.mode);
  }
  // These strings are the values of the telemetry field derived_s3_auth_mode, so changing one
  // changes what is recorded.
  EXPECT_EQ(d::to_string(Mode::ExplicitStatic), "explicit_static");
  EXPECT_EQ(d::to_string(Mode::ExplicitWebIdentity), "explicit_web_identity");
  EXPECT_EQ(d::to_string(Mode::ExplicitContainer), "explicit_container");
  EXPECT_EQ(d::to_string(Mode::ImplicitProviderChain), "implicit_provider_chain");
  EXPECT_EQ(d::to_string(Mode::OtherExplicit), "other_explicit");
}

TEST(S3Options, CanonicalKeys) {
  // Aliases share one canonical key whatever their case or AWS_ prefix. Merging depends on this to
  // see that two differently spelt options are the same setting.
  EXPECT_EQ(d::canonical_s3_option_key("REGION"), "aws_region");
  EXPECT_EQ(d::canonical_s3_option_key("AWS_DEFAULT_REGION"), "aws_region");
  EXPECT_EQ(d::canonical_s3_option_key("access_key_id"), d::canonical_s3_option_key("AWS_ACCESS_KEY_ID"));
  EXPECT_EQ(d::canonical_s3_option_key("endpoint"), d::canonical_s3_option_key("aws_endpoint"));
  EXPECT_NE(d::canonical_s3_option_key("endpoint"), d::canonical_s3_option_key("aws_region"));
  // An unknown name has no canonical key, and nothing is guessed from its AWS_ prefix.
  EXPECT_FALSE(d::canonical_s3_option_key("AWS_PROFILE_COLOUR").has_value());
  EXPECT_FALSE(d::canonical_s3_option_key("").has_value());
}

TEST(S3Options, EnvironmentMergesUnderRequestOptions) {
  const Env env = {{"AWS_REGION", "env-region"},     {"AWS_DEFAULT_REGION", "env-default"},
                   {"AWS_ACCESS_KEY_ID", "env-key"}, {"AWS_SOME_FUTURE_SETTING", "kept"},
                   {"aws_lowercase", "ignored"},     {"HOME", "/root"}};
  // "region" has the canonical key aws_region, as have AWS_REGION and AWS_DEFAULT_REGION, so the
  // request's value drops both variables. An unknown AWS_ variable is still passed on, while the
  // lowercase aws_ name and HOME are left out.
  auto region = d::merge_s3_environment({{"region", "eu"}}, env);
  EXPECT_EQ(region, (d::StorageOptions{{"AWS_ACCESS_KEY_ID", "env-key"},
                                       {"AWS_SOME_FUTURE_SETTING", "kept"},
                                       {"region", "eu"}}));
  // An endpoint in the request displaces only its own key, so the region from the environment
  // stays.
  auto endpoint = d::merge_s3_environment({{"endpoint", "http://127.0.0.1:9"}}, env);
  EXPECT_EQ(endpoint.at("AWS_REGION"), "env-region");
  EXPECT_EQ(endpoint.at("endpoint"), "http://127.0.0.1:9");
  // The request's spelling is the one kept; leaving the variable beside it would give two values
  // for one setting.
  auto key = d::merge_s3_environment({{"access_key_id", "mine"}}, env);
  EXPECT_FALSE(key.contains("AWS_ACCESS_KEY_ID"));
  EXPECT_EQ(key.at("access_key_id"), "mine");
  // A request option of exactly a variable's name replaces it.
  EXPECT_EQ(d::merge_s3_environment({{"AWS_SOME_FUTURE_SETTING", "request"}}, env).at("AWS_SOME_FUTURE_SETTING"),
            "request");
}

TEST(S3Loading, EnvironmentReachesOnlyS3LocationsAndNamesNoSecret) {
  const Env env = {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI-secret"}};
  // A local table takes no variables.
  auto local = d::load_delta_source(
      d::DeltaSourceRequest{std::nullopt, "local", std::string(QV_SHARED_DIR) + "/delta-tables/delta-rs/simple_table", {}},
      env);
  ASSERT_TRUE(local.has_value()) << local.error().display();
  // Empty options show that the two variables were not merged in for a local path.
  EXPECT_TRUE(local->storage_options.empty());
  // A look-alike https host neither takes them nor gets a store.
  auto lookalike = d::load_delta_source(
      d::DeltaSourceRequest{std::nullopt, "evil", "https://bucket.s3.amazonaws.com.evil.example/t", {}}, env);
  ASSERT_FALSE(lookalike.has_value());
  // The failure is of the engine kind, not a snapshot load error as for a real S3 location that
  // can't be reached.
  EXPECT_EQ(lookalike.error().kind(), "delta_source_engine");
  EXPECT_EQ(lookalike.error().display().find("wJalr"), std::string::npos);
}

TEST(SnapshotFailure, CauseIsCleanedAndHintAdded) {
  // The URL is cleaned even in the middle of a sentence: user info and query go, and the words
  // around it stay.
  EXPECT_EQ(d::snapshot_failure_reason("reading s3://user:pw@bucket/t/_delta_log/?x=1 failed", false),
            "snapshot could not be loaded: reading s3://bucket/t/_delta_log/ failed");
  // Each run of whitespace, line breaks included, becomes one space and trailing space is dropped,
  // so the reason stays on one line.
  EXPECT_EQ(d::snapshot_failure_reason("line one\nline\t two  ", false),
            "snapshot could not be loaded: line one line two");
  EXPECT_EQ(d::snapshot_failure_reason("say \"hi\"", false), "snapshot could not be loaded: say \\\"hi\\\"");
  // The bytes c2 a0 are a no-break space in UTF-8, which counts as whitespace here. The literal is
  // split because "\xa0b" would read the b as another hex digit.
  EXPECT_EQ(d::snapshot_failure_reason("a\xc2\xa0" "b", false), "snapshot could not be loaded: a b");
  const auto hinted = d::snapshot_failure_reason("no bucket", true);
  EXPECT_EQ(hinted, "snapshot could not be loaded: no bucket " + std::string(d::kS3CredentialHint));
  // Pins the hint's length, so any edit that adds or removes characters must update this number as
  // well.
  EXPECT_EQ(d::kS3CredentialHint.size(), 202u);
}

}  // namespace
