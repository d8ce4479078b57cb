/*
 * These tests load Delta tables through load_delta_source and register them with a QuorvelSession,
 * then check both the returned value and the telemetry emitted on the way. Events go to a shared
 * capture, which source_events() takes from and narrows to the loading, preflight and registration
 * stages. A test therefore calls it once before the step under test to discard earlier events, and
 * again afterwards to get the list it compares. Local tables come from the shared test directory,
 * while the S3 cases use an endpoint that refuses connections, so they exercise only the failure
 * path.
 */
#include <gtest/gtest.h>

#include "observability/capture.hpp"
#include "orchestrator/session/session.hpp"
#include "table_formats/delta/source.hpp"

namespace d = quorvel::delta;
namespace o = quorvel::orchestrator;
namespace ob = quorvel::observability;

namespace {

std::string table(const std::string& relative) { return std::string(QV_SHARED_DIR) + "/delta-tables/" + relative; }

// Takes what the capture holds and keeps only events whose name has one of the three prefixes, in
// captured order. Events with other names are dropped, so unrelated telemetry can't upset the
// exact lists compared below.
std::vector<ob::testing::CapturedEvent> source_events() {
  std::vector<ob::testing::CapturedEvent> out;
  for (auto& e : ob::testing::capture().take()) {
    const auto name = e.text("telemetry_event");
    if (name.starts_with("source_loading.") || name.starts_with("protocol_preflight.") ||
        name.starts_with("datafusion_registration.")) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Order and repeats are kept, so comparing the result with a literal list checks sequence and
// count at once.
std::vector<std::string> names(const std::vector<ob::testing::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.text("telemetry_event"));
  return out;
}

TEST(SourceLoading, NormalisesLocationsAndKeepsTheRequest) {
  const auto path = table("delta-rs/simple_table");
  // The option means nothing to a local table, but it must come back unchanged in the loaded
  // source.
  auto loaded = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "s", path, {{"ignored", "x"}}}, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // source_uri stays exactly as requested, while table_uri is the normalised form: a file URL that
  // ends in a slash.
  EXPECT_EQ(loaded->source_uri, path);
  EXPECT_TRUE(loaded->table_uri.starts_with("file:///"));
  EXPECT_TRUE(loaded->table_uri.ends_with("/delta-rs/simple_table/")) << loaded->table_uri;
  EXPECT_EQ(loaded->storage_options, (d::StorageOptions{{"ignored", "x"}}));
  // A location with a trailing slash and one without must normalise to the same URI, so that one
  // table doesn't end up with two.
  EXPECT_EQ(d::normalize_table_location(path + "/").value(), loaded->table_uri);
  EXPECT_EQ(d::normalize_table_location("s3://bucket/t").value(), "s3://bucket/t/");
  auto request = d::DeltaSourceRequest{std::nullopt, "s", path, {{"old", "1"}}};
  // The new options replace the whole map and are not merged into it: "old" is gone afterwards,
  // and the other request fields stay.
  request = std::move(request).with_storage_options({{"new", "2"}});
  EXPECT_EQ(request.storage_options, (d::StorageOptions{{"new", "2"}}));
  EXPECT_EQ(request.source_uri, path);
  // The scheme is lowercased but s3a is not rewritten to s3, and a slash already at the end is not
  // doubled.
  EXPECT_EQ(d::normalize_table_location("S3A://bucket/t/").value(), "s3a://bucket/t/");
  // Blank in Unicode's sense: no-break, ideographic and next-line spaces too.
  for (const char* blank : {"", "\t ", "\u00a0", " \u3000 ", "\u0085\u2028"}) {
    ASSERT_FALSE(d::normalize_table_location(blank).has_value()) << blank;
    EXPECT_EQ(d::normalize_table_location(blank).error().display(), "invalid Delta source URI: table location must not be empty");
  }
}

TEST(SourceLoading, RegistrationEmitsEveryStageInOrder) {
  auto session = o::QuorvelSession::create({});
  ASSERT_TRUE(session.has_value());
  // Discards everything captured so far, so the list below holds only this registration's events.
  source_events();
  ASSERT_TRUE(session->register_delta_source(
                        d::DeltaSourceRequest{std::nullopt, "dv", table("delta-rs/table-with-dv-small"), {}})
                  .has_value());
  const auto events = source_events();
  EXPECT_EQ(names(events), (std::vector<std::string>{
                               "source_loading.started", "source_loading.completed", "protocol_preflight.started",
                               "protocol_preflight.completed", "datafusion_registration.started",
                               "datafusion_registration.completed"}));
  // The started event has no snapshot_version, since the version is known only once loading
  // completes. The auth mode field is present even for a local table, with empty text.
  EXPECT_EQ(events[0].field_names(),
            (std::vector<std::string>{"telemetry_event", "source_name", "derived_s3_auth_mode", "message"}));
  EXPECT_EQ(events[0].text("derived_s3_auth_mode"), "");
  EXPECT_EQ(events[1].text("snapshot_version"), "1");
  // The text comparison above doesn't settle the field's type; this checks that the version is
  // recorded as an unsigned number.
  EXPECT_TRUE(events[1].is_u64("snapshot_version"));
  for (const auto& e : events) EXPECT_EQ(e.text("source_name"), "dv");
  // Starts at 2 because event 0 has no version and event 1 was checked above.
  for (std::size_t i = 2; i < events.size(); ++i) EXPECT_EQ(events[i].text("snapshot_version"), "1");
}

TEST(SourceLoading, FailuresEmitOnceAfterTheStartedEvent) {
  source_events();
  // A refused name emits nothing.
  EXPECT_FALSE(d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "a-b", table("delta-rs/simple_table"), {}}, {}));
  // The name "a-b" is refused before the started event, so a started event without a matching end
  // is not left behind.
  EXPECT_TRUE(source_events().empty());

  // Here the name is valid and only the path is missing, so the failure comes after the started
  // event and is reported by exactly one failed event.
  auto missing = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "gone", "/no/such/table", {}}, {});
  ASSERT_FALSE(missing.has_value());
  const auto events = source_events();
  EXPECT_EQ(names(events), (std::vector<std::string>{"source_loading.started", "source_loading.failed"}));
  EXPECT_EQ(events[1].text("error_category"), "quorvel_error");
  EXPECT_NE(events[1].text("error_summary").find("table location could not be parsed or normalized"),
            std::string::npos);
}

TEST(SourceLoading, S3SnapshotFailureHintsOnlyWithoutCredentials) {
  // Port 1 on the loopback refuses at once; nothing else is contacted.
  const d::StorageOptions endpoint = {{"endpoint", "http://127.0.0.1:1"}, {"allow_http", "true"}, {"region", "us-east-1"}};
  source_events();
  // With neither keys in the options nor variables in the environment, the mode is
  // implicit_provider_chain, and only then does the error end with the credential hint.
  auto implicit = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "s3src", "s3://bucket/table", endpoint}, {});
  ASSERT_FALSE(implicit.has_value());
  EXPECT_EQ(implicit.error().kind(), "delta_snapshot_load");
  EXPECT_TRUE(implicit.error().display().ends_with(d::kS3CredentialHint)) << implicit.error().display();
  EXPECT_TRUE(implicit.error().display().starts_with("Delta snapshot load error: snapshot could not be loaded: "));
  auto events = source_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"source_loading.started", "source_loading.failed"}));
  EXPECT_EQ(events[0].text("derived_s3_auth_mode"), "implicit_provider_chain");
  EXPECT_EQ(events[1].text("derived_s3_auth_mode"), "implicit_provider_chain");

  // Starts from the same unreachable endpoint, so the added keys are the only difference from the
  // case above.
  auto with_keys = endpoint;
  with_keys.emplace("aws_access_key_id", "AKIDEXAMPLE");
  with_keys.emplace("aws_secret_access_key", "wJalrXUtnFEMIsecretvalue");
  auto explicit_ = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "s3src", "s3://bucket/table", with_keys}, {});
  ASSERT_FALSE(explicit_.has_value());
  const auto text = explicit_.error().display();
  EXPECT_EQ(text.find("S3 credential hint"), std::string::npos) << text;
  // The secret must appear neither in the error shown to the user nor, as checked below, in the
  // telemetry summary.
  EXPECT_EQ(text.find("wJalrXUtnFEMIsecretvalue"), std::string::npos) << text;
  events = source_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text("derived_s3_auth_mode"), "explicit_static");
  EXPECT_EQ(events[1].text("error_summary").find("wJalrXUtnFEMIsecretvalue"), std::string::npos);

  // AWS_ variables count as credentials for an S3 location.
  auto from_env = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "s3src", "s3://bucket/table", endpoint},
                                       {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "envsecretvalue"}});
  ASSERT_FALSE(from_env.has_value());
  EXPECT_EQ(from_env.error().display().find("S3 credential hint"), std::string::npos);
  events = source_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].text("derived_s3_auth_mode"), "explicit_static");
}

}  // namespace

// The token is cancelled before any work starts, so both the plain load and the registration must
// fail at the snapshot step.
TEST(SourceLoading, ACancelledRequestReadsNoFurtherAndRegistersNothing) {
  quorvel::support::CancellationToken token;
  token.cancel();
  auto loaded = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, "s", table("delta-rs/simple_table"), {}, token}, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), "delta_snapshot_load");
  EXPECT_NE(loaded.error().display().find("was cancelled"), std::string::npos) << loaded.error().display();

  auto session = o::QuorvelSession::create({});
  ASSERT_TRUE(session.has_value());
  auto registered = session->register_delta_source({std::nullopt, "s", table("delta-rs/simple_table"), {}, token});
  ASSERT_FALSE(registered.has_value());
  // A failed registration leaves no trace: no source is listed and no table id is used up.
  EXPECT_TRUE(session->sources().empty());
  EXPECT_EQ(session->next_table_id(), 0u);
  // The same session then accepts the same name without the token, which shows that the cancelled
  // attempt did not reserve "s".
  EXPECT_TRUE(session->register_delta_source({std::nullopt, "s", table("delta-rs/simple_table"), {}}).has_value());
}
