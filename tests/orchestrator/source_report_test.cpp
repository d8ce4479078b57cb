/*
 * Checks how registered sources, planned outputs and read statistics are merged into one report
 * entry per source, for dry runs and for executed runs. The fixture supplies the sources and a
 * lineage callback that looks a table id up in a map, so no engine or stored table takes part. A
 * test names the outputs, passes the resulting inputs to a collector, and checks the entries
 * directly and as JSON. Entries are read by position, so the tests also fix their order to that of
 * the registered sources.
 */
#include "orchestrator/session/source_report/source_report.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::orchestrator::source_report {
namespace {

using report::ProviderReadStats;
using report::SourceUsageStatus;
using report::ValidationReason;
using Ids = std::set<std::uint64_t>;

// Three registered sources (ids 0, 1, 2); tables resolve through a fixed map of lineage answers.
struct Fixture {
  // The source views below are built from the addresses of these two members, so a Fixture should
  // stay where it was created: the views of a copy would still point into the original.
  report::DeltaProtocolReport protocol;
  std::vector<report::PhaseTimingReport> timings;
  std::vector<SourceRecordView> sources{{"orders", "file:///t/orders/", 3, &protocol, &timings, 0},
                                        {"events", "file:///t/events/", 5, &protocol, &timings, 1},
                                        {"customers", "file:///t/customers/", 7, &protocol, &timings, 2}};
  // table id -> used sources (nothing: incomplete lineage)
  std::map<std::uint64_t, derived::UsedSources> answers{
      {0, Ids{0}}, {1, Ids{1}}, {10, Ids{0, 1}}, {11, std::nullopt}, {12, Ids{}}};

  // The callback captures `this`, so the fixture must outlive the inputs it hands out. It can give
  // three kinds of answer: a set of source ids, nothing for an incomplete lineage, or an error.
  SourceUsageInputs inputs(const std::vector<PlannedOutputView>& outputs) const {
    return {sources, report::SourceScanScheduling{}, outputs, [this](const LazyTable& t) {
              const auto it = answers.find(t.table_id);
              // An id outside the map is an error and ends the report, unlike id 11, whose stored
              // nullopt is a valid answer that leads to Unknown.
              if (it == answers.end()) {
                return std::expected<derived::UsedSources, report::CoreError>(
                    std::unexpect, report::CoreError::MssqlWorkflowPlanning{"lazy table `" + t.name + "` is gone"});
              }
              return std::expected<derived::UsedSources, report::CoreError>(it->second);
            }};
  }
};

// Ids below 10 stand for Delta sources and the rest for derived SQL. Every table is named "t",
// which is why the expected lineage error mentions `t` whatever the id.
PlannedOutputView output(const char* name, std::uint64_t id) {
  return {name, LazyTable{"t", id, id < 10 ? TableKind::DeltaSource : TableKind::DerivedSql}};
}

struct UsageCase {
  const char* what;
  std::vector<PlannedOutputView> outputs;
  std::vector<SourceUsageStatus> statuses;           // per source
  std::vector<std::vector<std::string>> used_by;     // per source
};

TEST(SourceUsage, StatusesAndOutputNames) {
  using enum SourceUsageStatus;
  // In the second case o2 has no known lineage, so sources 1 and 2 turn Unknown, while source 0
  // stays Used because o1 surely reads it; o2 is listed nowhere. In the third, table 10 reads
  // sources 0 and 1, so source 0 lists o2 before o1: planning order, not alphabetical.
  const UsageCase cases[] = {
      {"one output reads one source", {output("o1", 0)}, {Used, NotUsed, NotUsed}, {{"o1"}, {}, {}}},
      {"a second output over an incomplete lineage", {output("o1", 0), output("o2", 11)},
       {Used, Unknown, Unknown}, {{"o1"}, {}, {}}},
      {"two outputs read the same source", {output("o2", 10), output("o1", 0)}, {Used, Used, NotUsed},
       {{"o2", "o1"}, {"o2"}, {}}},
      {"an output that reads no source", {output("o1", 12)}, {NotUsed, NotUsed, NotUsed}, {{}, {}, {}}},
      {"no outputs", {}, {NotUsed, NotUsed, NotUsed}, {{}, {}, {}}},
  };
  const Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto entries = collect_source_reports_dry_run(f.inputs(c.outputs));
    ASSERT_TRUE(entries.has_value()) << entries.error().display();
    // Fatal on a mismatch, because the loop below indexes the entries, the statuses and the names
    // with the same three positions.
    ASSERT_EQ(entries->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& e = (*entries)[i];
      EXPECT_EQ(e.source_name, f.sources[i].name);
      EXPECT_EQ(e.snapshot_version, f.sources[i].snapshot_version);
      EXPECT_EQ(e.usage_status, c.statuses[i]) << e.source_name;
      EXPECT_EQ(e.used_by_output_names, c.used_by[i]) << e.source_name;
      // A dry run never has statistics.
      EXPECT_FALSE(e.provider_read_stats.has_value());
      EXPECT_EQ(e.provider_stats_reason, ValidationReason::NotExecuted);
      EXPECT_EQ(report::source_report_to_json(e)["provider_stats_reason"], "not_executed");
    }
  }
}

TEST(SourceUsage, LineageErrorsStopTheReportAndEmptyRegistriesGiveEmptyLists) {
  const Fixture f;
  // Output o1 resolves, but id 99 is not in the map. The whole call must fail rather than return
  // entries for the part that worked.
  auto failed = collect_source_reports(f.inputs({output("o1", 0), output("o2", 99)}), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "MSSQL workflow planning error: lazy table `t` is gone");

  const std::vector<PlannedOutputView> reads_nothing{output("o1", 12)};
  SourceUsageInputs none = f.inputs(reads_nothing);
  // The planned output stays in place and only the sources go, which shows that the list has an
  // entry per source and not per output.
  none.sources = {};
  auto empty = collect_source_reports(none, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// `files` and `rows` have the same type and sit on either side of `exhausted`, so swapping them in
// a call would still compile.
ProviderReadStats stats(const char* source, std::uint64_t files, std::optional<bool> exhausted, std::uint64_t rows) {
  ProviderReadStats s;
  s.source_name = source;
  s.files_planned = files;
  s.scan_metadata_exhausted = exhausted;
  s.rows_produced = rows;
  return s;
}

TEST(SourceReports, ExecutedRunsTakeTheLastStatisticsOfEachSourceByExactName) {
  const Fixture f;
  const std::vector<ProviderReadStats> collected{
      stats("orders", 4, true, 100),  // replaced by the later record for orders
      stats("EVENTS", 9, true, 1),    // another name: events gets none
      stats("orders", 6, false, 250),
      stats("customers", 2, std::nullopt, 7),
  };
  auto entries = collect_source_reports(f.inputs({output("o1", 10), output("o2", 2)}), collected);
  ASSERT_FALSE(entries.has_value());  // table 2 has no lineage answer: the fixture's error
  entries = collect_source_reports(f.inputs({output("o1", 10)}), collected);
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  const auto& orders = (*entries)[0];
  const auto& events = (*entries)[1];
  const auto& customers = (*entries)[2];

  ASSERT_TRUE(orders.provider_read_stats.has_value());
  EXPECT_EQ(orders.provider_read_stats->rows_produced, 250u);
  const auto orders_json = report::source_report_to_json(orders);
  // The planned count comes from the later orders record (6, not 4). Its metadata scan was not
  // exhausted, so the count is only an estimate.
  EXPECT_EQ(orders_json["file_count"], (nlohmann::json{{"kind", "estimated"}, {"reason", nullptr}, {"value", 6}}));
  EXPECT_EQ(orders_json["provider_stats_reason"], nullptr);
  EXPECT_EQ(orders_json["scan_metadata_exhausted"], false);

  // Used, but its stream left no statistics.
  EXPECT_EQ(events.usage_status, SourceUsageStatus::Used);
  EXPECT_FALSE(events.provider_read_stats.has_value());
  const auto events_json = report::source_report_to_json(events);
  EXPECT_EQ(events_json["provider_stats_reason"], "capability_unavailable");
  // Two different reasons appear for events: the missing statistics are a capability matter, the
  // missing file count one of cost avoidance.
  EXPECT_EQ(events_json["file_count"],
            (nlohmann::json{{"kind", "unavailable"}, {"reason", "cost_avoidance"}, {"value", nullptr}}));

  const auto customers_json = report::source_report_to_json(customers);
  EXPECT_EQ(customers_json["file_count"],
            (nlohmann::json{{"kind", "unavailable"}, {"reason", "capability_unavailable"}, {"value", nullptr}}));
  // An unknown exhaustion flag is written as false, not null. The file count's kind tells the two
  // apart: "estimated" for a known false, "unavailable" for an unset flag.
  EXPECT_EQ(customers_json["scan_metadata_exhausted"], false);

  // With no outputs customers is not used, yet its statistics are still attached: matching goes by
  // source name and does not depend on usage. The exhausted flag makes the count of 2 exact.
  const std::vector<ProviderReadStats> exhausted{stats("customers", 2, true, 7)};
  auto exact = collect_source_reports(f.inputs({}), exhausted);
  ASSERT_TRUE(exact.has_value());
  const auto exact_json = report::source_report_to_json((*exact)[2]);
  EXPECT_EQ(exact_json["file_count"], (nlohmann::json{{"kind", "exact"}, {"reason", nullptr}, {"value", 2}}));
  EXPECT_EQ(exact_json["scan_metadata_exhausted"], true);
  EXPECT_EQ(exact_json["usage_status"], "not_used");
}

}  // namespace
}  // namespace quorvel::orchestrator::source_report
