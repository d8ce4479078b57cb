#pragma once
// QuorvelSession: one per Python Session. Owns its options, its SQL engine (one locked-down DuckDB
// database), the registries of Delta sources and derived tables, and the counter that numbers every
// table of the session.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orchestrator/runtime.hpp"
#include "orchestrator/session/registry/derived.hpp"
#include "orchestrator/session/registry/source.hpp"
#include "orchestrator/session/table.hpp"
#include "orchestrator/sql_server_workflows/validation_options.hpp"
#include "orchestrator/sql_server_workflows/write_all/alias_ledger.hpp"
#include "arrow_mssql/schema/policies.hpp"
#include "sql_server/execution/write/writer_settings.hpp"
#include "query_engine/context.hpp"
#include "query_engine/planning/partition_target.hpp"
#include "report/connection.hpp"
#include "report/core_error.hpp"
#include "support/cancellation.hpp"
#include "table_formats/delta/source.hpp"

namespace quorvel::orchestrator {

using report::CoreError;
using query_engine::DeltaProviderScanExecutionOptions;
using query_engine::EngineConfig;
using query_engine::EngineContext;

struct SessionOptions {
  std::optional<std::uint64_t> target_partitions;
  std::optional<std::uint64_t> output_batch_size;
  DeltaProviderScanExecutionOptions provider_scan_options;
  arrow_mssql::SchemaPolicyOptions schema_options;
  // Handed unchanged to every output's sink.
  sql_server::MssqlWriterSettings writer_settings;
  std::optional<report::MssqlConnectionConfig> default_mssql_connection;
  std::uint64_t max_parallel_outputs = 1;
  ValidationOptions validation_options;

  SessionOptions with_default_mssql_connection_string(report::MssqlConnectionConfig connection) && {
    default_mssql_connection = std::move(connection);
    return std::move(*this);
  }
};

std::expected<void, CoreError> validate_session_options(const SessionOptions& options);
EngineConfig apply_engine_batch_options(std::optional<std::uint64_t> target_partitions,
                                        std::optional<std::uint64_t> output_batch_size, EngineConfig config);

// The record a LazyTable resolves to (by kind and id, first match in list order).
using ResolvedTable = std::variant<const RegisteredSource*, const DerivedTable*, const PendingDerivedTable*>;

class QuorvelSession {
 public:
  // Checks the options, then creates the session's runtime (or takes the given one) and its engine,
  // whose scans run on that runtime.
  static std::expected<QuorvelSession, CoreError> create(SessionOptions options);
  static std::expected<QuorvelSession, CoreError> create(SessionOptions options, QuorvelRuntime runtime);

  // The runtime the session's operations and scans run on.
  const QuorvelRuntime& runtime() const { return runtime_; }

  const SessionOptions& options() const { return options_; }
  EngineContext& context() const { return *context_; }
  const std::shared_ptr<EngineContext>& shared_context() const { return context_; }

  const std::vector<RegisteredSource>& sources() const { return sources_; }
  const std::vector<DerivedTable>& derived_tables() const { return derived_tables_; }
  std::vector<DerivedTable>& derived_tables() { return derived_tables_; }
  const std::vector<PendingDerivedTable>& pending_tables() const { return pending_tables_; }
  std::vector<PendingDerivedTable>& pending_tables() { return pending_tables_; }

  // The id the next table gets; take_table_id() returns it and advances (saturating).
  std::uint64_t next_table_id() const { return next_table_id_; }
  std::uint64_t take_table_id();

  // Name check, loading, protocol preflight, engine registration; an id only when all succeed. A
  // cancelled request (its `cancellation`) fails before the registration and changes nothing.
  std::expected<LazyTable, CoreError> register_delta_source(delta::DeltaSourceRequest request);
  const RegisteredSource* find_source(std::string_view name) const;
  std::expected<void, CoreError> ensure_name_available(std::string_view name) const;
  std::optional<std::size_t> pending_position(const LazyTable& table) const;
  std::expected<ResolvedTable, CoreError> resolve(const LazyTable& table) const;

  // Derived SQL (registry/derived): plan one read-only query into a pending table; give a pending
  // table its alias (a view in the catalog); the derived tables and the sources a table depends on.
  // Cancelling `cancellation` interrupts the engine's planning; a cancelled call changes nothing.
  std::expected<LazyTable, CoreError> table_from_sql(
      std::string_view sql_text, const std::optional<support::CancellationToken>& cancellation = std::nullopt);
  std::expected<LazyTable, CoreError> register_derived_alias(
      const LazyTable& table, std::string alias,
      const std::optional<support::CancellationToken>& cancellation = std::nullopt);
  std::expected<std::vector<derived::LineageEntry>, CoreError> resolve_table_lineage(const LazyTable& table) const;
  std::expected<derived::UsedSources, CoreError> used_sources(const LazyTable& table) const;

  // Undoes the registration that returned `registered` (a Delta source is removed; an alias goes back
  // to the pending table it named), so that a call stopped after its work ended leaves the session
  // as it was.
  void undo_registration(const LazyTable& registered);

  // The aliases write_all calls of this session have cached right now.
  CacheAliasLedger& cache_alias_ledger() const { return *cache_alias_ledger_; }

 private:
  QuorvelSession() = default;

  // table_from_sql's steps: the text checked and trimmed; its planning, which touches the engine
  // alone; the planned query recorded as a pending table (its planning timed from `started`).
  static std::expected<std::string_view, CoreError> checked_sql_text(std::string_view sql_text);
  static std::expected<derived::PlannedQuery, CoreError> plan_sql(
      EngineContext& context, std::string_view text, const std::optional<support::CancellationToken>& cancellation);
  LazyTable add_planned_sql(std::string_view text, derived::PlannedQuery planned, const report::PhaseTimer& started);
  static constexpr std::string_view kPlanningPhase = "lazy_sql_planning";

  SessionOptions options_;
  std::shared_ptr<EngineContext> context_;
  QuorvelRuntime runtime_;
  std::vector<RegisteredSource> sources_;
  std::vector<DerivedTable> derived_tables_;
  std::vector<PendingDerivedTable> pending_tables_;
  std::uint64_t next_table_id_ = 0;
  std::shared_ptr<CacheAliasLedger> cache_alias_ledger_ = std::make_shared<CacheAliasLedger>();
};

// Session error constructors (names and causes escaped).
CoreError lazy_table_not_registered_error(std::string_view name);
CoreError cached_alias_not_registered_error(std::string_view alias);
CoreError cached_output_stream_setup_text_error(std::string_view alias, std::string_view text);
CoreError cached_output_stream_setup_core_error(std::string_view alias, const CoreError& cause);
CoreError scoped_cache_alias_text_error(std::string_view stage, std::string_view alias, std::string_view text);
// The engine error forms take the engine error's display text.
inline CoreError cached_output_stream_setup_error(std::string_view alias, std::string_view engine_error) {
  return cached_output_stream_setup_text_error(alias, engine_error);
}
inline CoreError scoped_cache_alias_engine_error(std::string_view stage, std::string_view alias,
                                                 std::string_view engine_error) {
  return scoped_cache_alias_text_error(stage, alias, engine_error);
}
// `option` must be a string literal.
CoreError batch_pipeline_handoff_error(std::string_view option, std::string engine_error);

}  // namespace quorvel::orchestrator
