/*
 * Tests the registration of batches of Delta tables in the engine's catalog. Requests are built by
 * loading a source and running its preflight, then registered directly or through a wrapper
 * catalog that can refuse a chosen call. The tests compare three records of what happened: the
 * returned result, the captured telemetry events, and the views and providers left in the engine.
 * Together they show that a batch is checked before its first table is registered and rolled back
 * when a later one fails.
 */
#include <gtest/gtest.h>

#include <arrow/type.h>
#include <duckdb.hpp>

#include "observability/capture.hpp"
#include "orchestrator/delta_fixtures.hpp"
#include "query_engine/catalog/provider.hpp"
#include "query_engine/catalog/registration.hpp"
#include "query_engine/catalog/table_function.hpp"
#include "query_engine/context.hpp"
#include "table_formats/delta/preflight.hpp"

namespace q = quorvel::query_engine;
namespace d = quorvel::delta;
namespace r = quorvel::report;
namespace t = quorvel::testing;
namespace ob = quorvel::observability;

namespace {

// EXPECT is used here and in loaded because ASSERT does not compile in a function that returns a
// value.
std::shared_ptr<q::EngineContext> engine() {
  auto context = q::EngineContext::create({});
  EXPECT_TRUE(context.has_value());
  return *context;
}

// The preflight has to read the source before it is moved into the request.
q::DeltaRegistrationRequest loaded(const std::string& name, const std::string& table) {
  auto source = d::load_delta_source(d::DeltaSourceRequest{std::nullopt, name, t::delta_table(table), {}});
  EXPECT_TRUE(source.has_value()) << table;
  auto report = d::preflight_delta_protocol(*source);
  EXPECT_TRUE(report.has_value()) << table;
  return {std::nullopt, std::move(*source), std::move(*report)};
}

std::vector<q::DeltaRegistrationRequest> batch(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<q::DeltaRegistrationRequest> out;
  for (const auto& [name, table] : items) out.push_back(loaded(name, table));
  return out;
}

// The engine's catalog, refusing the Nth registration and recording deregistrations.
class RefusingCatalog final : public q::EngineCatalog {
 public:
  // refuse_at counts calls from 1, so 0 refuses nothing. The engine context is held by reference
  // and must outlive this object.
  RefusingCatalog(q::EngineContext& inner, int refuse_at) : inner_(inner), refuse_at_(refuse_at) {}
  // With no_default_ set, registration cannot tell which catalog to search for existing names; the
  // other calls still reach the real engine.
  std::optional<std::string> default_catalog_name() const override { return no_default_ ? std::nullopt : inner_.default_catalog_name(); }
  std::optional<std::string> default_schema_name() const override { return inner_.default_schema_name(); }
  std::vector<std::string> table_names(const std::string& c, const std::string& s) const override {
    return inner_.table_names(c, s);
  }
  std::expected<void, std::string> register_table(const std::string& name,
                                                  std::shared_ptr<const q::DeltaTableProvider> provider) override {
    if (++calls_ == refuse_at_) return std::unexpected(std::string("engine refused ") + name);
    return inner_.register_table(name, std::move(provider));
  }
  void deregister_table(const std::string& name) override {
    // Recorded before forwarding, so the list shows the order in which tables were taken out.
    deregistered.push_back(name);
    inner_.deregister_table(name);
  }
  std::shared_ptr<const q::DeltaTableProvider> find_provider(const std::string& name) const override {
    return inner_.find_provider(name);
  }
  std::vector<std::string> deregistered;
  bool no_default_ = false;

 private:
  q::EngineContext& inner_;
  int refuse_at_;
  int calls_ = 0;
};

// Taking the events also empties the capture, so a second call returns only what came later. The
// prefix filter drops other telemetry, such as that from loading the sources, and each event
// becomes "name:source".
std::vector<std::string> registration_events() {
  std::vector<std::string> out;
  for (const auto& e : ob::testing::capture().take()) {
    const auto name = e.text("telemetry_event");
    if (name.starts_with("datafusion_registration.")) out.push_back(name + ":" + e.text("source_name"));
  }
  return out;
}

TEST(Registration, RegistersEveryTableInOrderWithRedactedUris) {
  auto context = engine();
  // Discards events left over from earlier tests. The batch below is loaded after this, so the
  // filter in registration_events is still needed.
  ob::testing::capture().take();
  auto records = q::register_delta_source_table(
      *context, batch({{"a", "delta-rs/simple_table"}, {"b", "kernel/basic_partitioned"}}), {});
  ASSERT_TRUE(records.has_value()) << records.error().display();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].table_name, "a");
  EXPECT_EQ((*records)[1].table_name, "b");
  EXPECT_EQ((*records)[1].table_uri, (*records)[1].protocol_report.table_uri);
  // The events are not interleaved: table a completes before table b starts.
  EXPECT_EQ(registration_events(), (std::vector<std::string>{
                                       "datafusion_registration.started:a", "datafusion_registration.completed:a",
                                       "datafusion_registration.started:b", "datafusion_registration.completed:b"}));
  EXPECT_EQ(t::engine_views(context->database()), (std::vector<std::string>{"a", "b"}));
  // Provider lookup ignores letter case: the table was registered as "a".
  EXPECT_NE(context->find_provider("A"), nullptr);
}

TEST(Registration, EngineRefusalRemovesEarlierTablesLastFirst) {
  auto context = engine();
  // The first two registrations reach the real engine; the third is refused, which forces a
  // rollback.
  RefusingCatalog catalog(*context, 3);
  ob::testing::capture().take();
  auto result = q::register_delta_source_table(
      catalog,
      batch({{"first", "delta-rs/simple_table"}, {"second", "kernel/basic_partitioned"},
             {"third", "delta-rs/simple_table"}}),
      {});
  ASSERT_FALSE(result.has_value());
  const auto* failure = result.error().get_if<r::CoreError::DataFusionRegistration>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->source_name, "third");
  EXPECT_EQ(failure->reason, "engine refused third");
  EXPECT_TRUE(failure->table_uri.starts_with("file:///"));
  // The rollback adds no registration events of its own: "first" and "second" keep their completed
  // events although both tables are removed afterwards.
  EXPECT_EQ(registration_events(),
            (std::vector<std::string>{"datafusion_registration.started:first", "datafusion_registration.completed:first",
                                      "datafusion_registration.started:second",
                                      "datafusion_registration.completed:second",
                                      "datafusion_registration.started:third", "datafusion_registration.failed:third"}));
  // Last registered, first removed. "third" is not in the list because it never got into the
  // catalog.
  EXPECT_EQ(catalog.deregistered, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(t::engine_views(context->database()).empty());
  EXPECT_EQ(context->providers()->size(), 0u);
}

TEST(Registration, RefusalsBeforeAnyTableIsRegistered) {
  auto context = engine();
  // This table stays registered throughout, and the cases below must leave it as the only one.
  ASSERT_TRUE(q::register_delta_source_table(*context, batch({{"Sales", "delta-rs/simple_table"}}), {}).has_value());
  const auto views = t::engine_views(context->database());

  struct Case {
    const char* what;
    std::vector<q::DeltaRegistrationRequest> requests;
    q::DeltaProviderScanExecutionOptions options;
    std::string kind;
    std::string text;
  };
  q::DeltaProviderScanExecutionOptions zero_reads;
  // Zero is set explicitly, which is different from an unset limit, and has to be refused instead
  // of being raised to 1.
  zero_reads.max_concurrent_file_reads_per_scan = 0;
  std::vector<Case> cases;
  // The message gives the name as it was first registered, "Sales", not the spelling in the
  // request.
  cases.push_back({"existing table in another case", batch({{"SALES", "kernel/basic_partitioned"}}), {},
                   "datafusion_registration", "table already exists: Sales"});
  // "fresh" is free and comes first, yet it must not be registered: names are checked for the
  // whole batch before the first table goes in.
  cases.push_back({"second name taken", batch({{"fresh", "kernel/basic_partitioned"}, {"sales", "delta-rs/simple_table"}}),
                   {}, "datafusion_registration", "table already exists: Sales"});
  // Names that differ only in letter case clash within one call too, and the error quotes the
  // later spelling.
  cases.push_back({"names equal in the call", batch({{"x", "delta-rs/simple_table"}, {"X", "delta-rs/simple_table"}}),
                   {}, "duplicate_source_name", "`X`"});
  cases.push_back({"zero scan option", batch({{"y", "delta-rs/simple_table"}}), zero_reads, "config",
                   "max_concurrent_file_reads_per_scan must be greater than zero"});
  ob::testing::capture().take();
  for (auto& c : cases) {
    // The requests are moved out of the case, which is why the loop variable is not const.
    auto result = q::register_delta_source_table(*context, std::move(c.requests), c.options);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what;
    EXPECT_NE(result.error().display().find(c.text), std::string::npos) << c.what << ": " << result.error().display();
    EXPECT_EQ(t::engine_views(context->database()), views) << c.what;
    EXPECT_EQ(context->providers()->size(), 1u) << c.what;
  }
  // Covers the four cases at once: the refusals come before even a "started" event is sent.
  EXPECT_TRUE(registration_events().empty());
}

TEST(Registration, WithoutDefaultCatalogTheEngineDecides) {
  auto context = engine();
  ASSERT_TRUE(q::register_delta_source_table(*context, batch({{"Sales", "delta-rs/simple_table"}}), {}).has_value());
  // With 0 this catalog refuses nothing itself, so the refusal must come from the engine behind
  // it.
  RefusingCatalog catalog(*context, 0);
  catalog.no_default_ = true;
  auto result = q::register_delta_source_table(catalog, batch({{"SALES", "delta-rs/simple_table"}}), {});
  ASSERT_FALSE(result.has_value());
  // The engine's own refusal arrives as the same error type as a failed check made beforehand,
  // with the engine's text as the reason.
  const auto* failure = result.error().get_if<r::CoreError::DataFusionRegistration>();
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->reason.find("already exists"), std::string::npos) << failure->reason;
  EXPECT_EQ(context->providers()->size(), 1u);
}

TEST(Registration, ProviderRefusesAReportOfAnotherSource) {
  auto request = loaded("mine", "delta-rs/simple_table");
  // The report still describes the same table but now names another source and version, so it no
  // longer belongs to the loaded source.
  request.protocol_report.source_name = "theirs";
  request.protocol_report.snapshot_version = 1;
  // Passed without std::move, because the report's table_uri is read again for the expected
  // message.
  auto provider = q::DeltaTableProvider::try_new(request.loaded_source, request.protocol_report, std::nullopt, {});
  ASSERT_FALSE(provider.has_value());
  const auto* failure = provider.error().get_if<r::CoreError::DataFusionRegistration>();
  ASSERT_NE(failure, nullptr);
  // The error is filed under the loaded source's name, while the reason names the source the
  // report claims.
  EXPECT_EQ(failure->source_name, "mine");
  EXPECT_EQ(failure->reason, "protocol preflight belongs to source `theirs` at snapshot version 1 (" +
                                 request.protocol_report.table_uri + ")");
}

}  // namespace
