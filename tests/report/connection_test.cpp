/*
 * Checks how an output target gets its database connection: its own override first, then the
 * context default, otherwise a missing_mssql_connection error. The resolved target records which
 * source was used, along with the table and load mode. The tests also check that the redacted and
 * debug forms leave out the connection string.
 */
#include "report/connection.hpp"

#include <gtest/gtest.h>

namespace r = quorvel::report;

namespace {

const r::MssqlConnectionConfig kOwn{"Server=own;Password=p1", "own"};
// No label here, so the redacted target built from it expects std::nullopt in that place.
const r::MssqlConnectionConfig kDefault{"Server=def;Password=p2", std::nullopt};

r::OutputTarget target() { return r::OutputTarget{"t", "dbo", std::nullopt, r::LoadMode::Replace}; }

TEST(ResolveOutputConnection, OwnWinsOverDefault) {
  auto res = r::resolve_output_connection(r::OutputTarget(target()).with_connection_override(kOwn), "o", kDefault);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->connection, kOwn);
  EXPECT_EQ(res->connection_source, r::ConnectionSource::TargetOverride);
  EXPECT_EQ(res->output_name, "o");
  EXPECT_EQ(res->target_table, (r::MssqlTargetTable{"dbo", "t"}));
  EXPECT_EQ(res->load_mode, r::LoadMode::Replace);
}

TEST(ResolveOutputConnection, DefaultThenFailure) {
  auto res = r::resolve_output_connection(target(), "o", kDefault);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->connection, kDefault);
  EXPECT_EQ(res->connection_source, r::ConnectionSource::ContextDefault);

  // With neither connection nor name, the message falls back to `<unnamed>`.
  auto missing = r::resolve_output_connection(target(), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), "missing_mssql_connection");
  EXPECT_EQ(missing.error().phase(), "mssql_target_config");
  EXPECT_EQ(missing.error().display(), "MSSQL target for output `<unnamed>` has no effective connection");
}

TEST(ResolveOutputConnection, WithoutConnectionStringAndDebugForms) {
  auto res = r::resolve_output_connection(target(), "o", kDefault);
  ASSERT_TRUE(res);
  const auto redacted = res->without_connection_string();
  EXPECT_EQ(redacted, (r::RedactedMssqlTarget{"o", {"dbo", "t"}, std::nullopt, r::ConnectionSource::ContextDefault,
                                              r::LoadMode::Replace}));
  // Searching for the password alone catches a leak in whatever format the debug text takes.
  EXPECT_EQ(r::debug_string(*res).find("p2"), std::string::npos);
  EXPECT_EQ(r::debug_string(kOwn), "MssqlConnectionConfig { connection_string: \"<redacted>\", display_label: Some(\"own\") }");
  auto with_label = r::resolve_output_connection(r::OutputTarget(target()).with_connection_override(kOwn), "o", {});
  EXPECT_EQ(r::output_identity_of(*with_label).display_label, "own");
  // A later override replaces the earlier one.
  auto t2 = target();
  // The chained calls change t2 in place, and the last one wins outright: the label of the first
  // does not survive, as kDefault has none.
  t2.with_connection_override(kOwn).with_connection_override(kDefault);
  EXPECT_EQ(t2.connection, kDefault);
}

}  // namespace
