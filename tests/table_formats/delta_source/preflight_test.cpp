/*
 * These tests check which Delta protocol versions and reader features are accepted before a table
 * is registered. The first calls preflight_protocol directly with hand-built protocols and
 * compares the whole report or error. The second registers real tables through a session, where
 * the same check runs between loading and registration, and confirms that a refusal stops the
 * sequence and leaves the session's catalog as it was.
 */
#include <gtest/gtest.h>

#include "observability/capture.hpp"
#include "orchestrator/session/session.hpp"
#include "query_engine/catalog/table_function.hpp"
#include "table_formats/delta/preflight.hpp"

namespace d = quorvel::delta;
namespace o = quorvel::orchestrator;
namespace r = quorvel::report;
namespace k = quorvel::delta::kernel;
namespace ob = quorvel::observability;

namespace {

using Features = std::optional<std::vector<std::string>>;

TEST(Preflight, ProtocolCases) {
  struct Case {
    int reader;
    Features reader_features;
    Features writer_features;
    std::string reason;  // empty: passes
  };
  // Reader versions 1 to 3 pass and 0, 4 and -1 are refused. The version is judged before the
  // features, so version 4 with "nonsense" reports the version. Feature names are case-sensitive,
  // hence the refusal of "DeletionVectors". Writer features don't block reading: v2Checkpoint
  // passes in the writer list but is refused in the reader list.
  const Case cases[] = {
      {1, std::nullopt, std::nullopt, ""},
      {2, std::nullopt, std::nullopt, ""},
      {3, std::vector<std::string>{"deletionVectors", "columnMapping"}, std::vector<std::string>{"rowTracking", "v2Checkpoint", "someFutureThing"}, ""},
      {3, std::vector<std::string>{"timestampNtz"}, std::nullopt, ""},
      {0, std::nullopt, std::nullopt, "unsupported Delta minReaderVersion 0"},
      {4, std::nullopt, std::nullopt, "unsupported Delta minReaderVersion 4"},
      {-1, std::nullopt, std::nullopt, "unsupported Delta minReaderVersion -1"},
      {4, std::vector<std::string>{"nonsense"}, std::nullopt, "unsupported Delta minReaderVersion 4"},
      {3, std::vector<std::string>{"deletionVectors", "v2Checkpoint"}, std::nullopt, "unsupported Delta reader feature `v2Checkpoint`"},
      {3, std::vector<std::string>{"DeletionVectors"}, std::nullopt, "unsupported Delta reader feature `DeletionVectors`"},
      {3, std::vector<std::string>{"we\"ird"}, std::nullopt, "unsupported Delta reader feature `we\\\"ird`"},
  };
  for (const auto& c : cases) {
    k::Protocol protocol{c.reader, 7, c.reader_features, c.writer_features};
    auto report = d::preflight_protocol(protocol, "src", "s3://user:secret@bucket/t/?sig=abc", 9);
    if (c.reason.empty()) {
      ASSERT_TRUE(report.has_value()) << c.reader;
      // A protocol without a feature list is reported as an empty list, not as a missing one.
      EXPECT_EQ(report->reader_features, c.reader_features.value_or(std::vector<std::string>{}));
      EXPECT_EQ(report->writer_features, c.writer_features.value_or(std::vector<std::string>{}));
      EXPECT_EQ(report->table_uri, "s3://bucket/t/");
      EXPECT_EQ(report->min_reader_version, c.reader);
      EXPECT_EQ(report->min_writer_version, 7);
      EXPECT_EQ(report->snapshot_version, 9u);
      continue;
    }
    ASSERT_FALSE(report.has_value()) << c.reason;
    const auto* e = report.error().get_if<r::CoreError::DeltaProtocolCompatibility>();
    ASSERT_NE(e, nullptr);
    // A quote inside a feature name is already escaped in the reason itself, so the display text
    // below can append it unchanged.
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->table_uri, "s3://bucket/t/");
    EXPECT_EQ(report.error().display(),
              "Delta protocol compatibility error for source `src` at snapshot version 9 (s3://bucket/t/): " + c.reason);
    EXPECT_EQ(report.error().phase(), "delta_protocol");
  }
}

TEST(Preflight, RealTablesWithUnreadableFeaturesAreRefusedAndChangeNothing) {
  auto session = o::QuorvelSession::create({});
  ASSERT_TRUE(session.has_value());
  struct Case {
    const char* table;
    std::string reason;
  };
  const Case cases[] = {
      {"delta-rs/checkpoint-v2-table", "unsupported Delta reader feature `v2Checkpoint`"},
      {"delta-rs/spark-variant-checkpoint", "unsupported Delta reader feature `variantType-preview`"},
  };
  for (const auto& c : cases) {
    // Empties the capture in each round, so that events of the previous table, registered under
    // the same name "t", aren't counted again.
    ob::testing::capture().take();
    auto result = session->register_delta_source(d::DeltaSourceRequest{
        std::nullopt, "t", std::string(QV_SHARED_DIR) + "/delta-tables/" + c.table, {}});
    ASSERT_FALSE(result.has_value()) << c.table;
    ASSERT_EQ(result.error().kind(), "delta_protocol_compatibility") << result.error().display();
    EXPECT_EQ(result.error().get_if<r::CoreError::DeltaProtocolCompatibility>()->reason, c.reason);
    std::vector<std::string> events;
    for (const auto& e : ob::testing::capture().take()) {
      if (e.text("source_name") == "t") events.push_back(e.text("telemetry_event"));
    }
    // The snapshot loads completely before the refusal, and no datafusion_registration event may
    // follow the failed preflight.
    EXPECT_EQ(events, (std::vector<std::string>{"source_loading.started", "source_loading.completed",
                                                "protocol_preflight.started", "protocol_preflight.failed"}));
  }
  // Checked after both refusals: no source, no table id used and no provider in the query context.
  EXPECT_TRUE(session->sources().empty());
  EXPECT_EQ(session->next_table_id(), 0u);
  EXPECT_EQ(session->context().providers()->size(), 0u);
}

}  // namespace
