// The session's derived-table operations: planning SQL into pending tables, aliasing them into the
// engine catalog, and the lineage walks over the session's registries.
#include <string>
#include <vector>

#include <duckdb.hpp>
#include <duckdb/main/client_context.hpp>

#include "orchestrator/session/registry/derived/lineage.hpp"
#include "orchestrator/session/registry/derived/planning.hpp"
#include "report/source_names.hpp"
#include "orchestrator/session/session.hpp"
#include "query_engine/interrupt_latch.hpp"

namespace quorvel::orchestrator {
namespace {

using report::SqlTablePhase;

constexpr std::string_view kPlanningCancelled = "SQL planning was cancelled";
constexpr std::string_view kAliasCancelled = "alias registration was cancelled";

// Without a token the answer is false, so callers need no separate test for a missing one.
bool cancelled(const std::optional<support::CancellationToken>& cancellation) {
  return cancellation && cancellation->cancelled();
}

// While it lives, cancelling interrupts what the latch's connection runs (DuckDB stops at its next check).
support::CancellationToken::Registration interrupt_on_cancel(
    const query_engine::InterruptLatch& latch, const std::optional<support::CancellationToken>& cancellation) {
  if (!cancellation) return {};
  // The callback holds the latch by reference, so the latch must outlive the returned
  // registration.
  return cancellation->on_cancel([&latch] { latch.interrupt(); });
}

CoreError planning_cancelled_error() {
  return CoreError::SqlTable{SqlTablePhase::PlanSql, std::string(kPlanningCancelled)};
}

CoreError not_pending_error() {
  return CoreError::SqlTable{SqlTablePhase::RegisterDerivedAlias,
                             "lazy table is not a pending SQL-derived table owned by this session"};
}

// Read-only views of the registries for the lineage walks (vectors of records' ids and lineages).
struct RegistrySnapshot {
  // Each record points at the lineage inside the session's own table record. A snapshot must
  // therefore not be kept across a change to the registries.
  std::vector<derived::LineageRecord> derived;
  std::vector<derived::LineageRecord> pending;
  std::vector<std::uint64_t> source_ids;
  std::vector<std::string> names;
  // The result holds spans over these vectors, so the snapshot must stay alive while the view is
  // in use.
  derived::LineageRegistry view() const { return {derived, pending, source_ids, names}; }
};

RegistrySnapshot snapshot(const QuorvelSession& session) {
  RegistrySnapshot out;
  for (const auto& d : session.derived_tables()) out.derived.push_back({d.table.table_id, &d.lineage});
  for (const auto& p : session.pending_tables()) out.pending.push_back({p.table.table_id, &p.lineage});
  for (const auto& s : session.sources()) {
    out.source_ids.push_back(s.table.table_id);
    out.names.push_back(s.table.name);
  }
  // Source names and aliases are listed, but pending tables add none: their table_N names have no
  // view in the engine that SQL could bind to.
  for (const auto& d : session.derived_tables()) out.names.push_back(d.table.name);
  return out;
}

}  // namespace

std::expected<std::string_view, CoreError> QuorvelSession::checked_sql_text(std::string_view sql_text) {
  // The result is a view into the caller's text, so nothing is copied and that text must outlive
  // it. Text made only of white space trims to empty and is refused.
  const auto text = derived::trim_sql_text(sql_text);
  if (text.empty()) return std::unexpected(CoreError::SqlTable{SqlTablePhase::ValidateSql, "SQL text must not be empty"});
  return text;
}

std::expected<derived::PlannedQuery, CoreError> QuorvelSession::plan_sql(
    EngineContext& context, std::string_view text, const std::optional<support::CancellationToken>& cancellation) {
  auto connection = context.connect();
  // The inner scope ends the registration first, then the latch, and both before the connection
  // goes away. A cancellation arriving later thus finds no callback pointing at a dead latch.
  auto planned = [&] {
    const query_engine::InterruptLatch latch(*connection);
    auto interrupt = interrupt_on_cancel(latch, cancellation);
    return derived::plan_derived_sql(*connection, text);
  }();
  // Tested before the result is looked at. An interrupted plan would otherwise surface as a DuckDB
  // error, and a plan that finished just as the cancellation came in is dropped too.
  if (cancelled(cancellation)) return std::unexpected(planning_cancelled_error());
  return planned;
}

LazyTable QuorvelSession::add_planned_sql(std::string_view text, derived::PlannedQuery planned,
                                          const report::PhaseTimer& started) {
  std::vector<derived::RegisteredName> derived_names;
  std::vector<derived::RegisteredName> source_names;
  for (const auto& d : derived_tables_) derived_names.push_back({d.table.name, d.table.table_id});
  for (const auto& s : sources_) source_names.push_back({s.table.name, s.table.table_id});
  // The fallbacks equal the defaults of LineageNames. Both values are kept in named locals because
  // that struct only holds views of them.
  const auto catalog = context_->default_catalog_name().value_or("memory");
  const auto schema = context_->default_schema_name().value_or("main");
  // Names resolve against the tables registered at this moment. A failed extraction does not
  // reject the table; the error is stored in its lineage.
  auto lineage = derived::extract_sql_lineage({derived_names, source_names, catalog, schema}, text);
  // Stopped after the extraction, so the planning time includes the lineage work.
  auto timing = started.completed();

  // Taken only once planning has succeeded, so refused SQL uses up no id. Id 7 gives the handle
  // name "table_7".
  const auto id = take_table_id();
  LazyTable handle{"table_" + std::to_string(id), id, TableKind::DerivedSql};
  // Copied before the record is built, because the braces below move the planned query ahead of
  // this pointer.
  auto arrow_schema = planned.schema;
  pending_tables_.push_back(PendingDerivedTable{handle, std::string(text), std::move(lineage), {std::move(timing)},
                                                std::move(planned), std::move(arrow_schema)});
  return handle;
}

std::expected<LazyTable, CoreError> QuorvelSession::table_from_sql(
    std::string_view sql_text, const std::optional<support::CancellationToken>& cancellation) {
  const auto text = checked_sql_text(sql_text);
  if (!text) return std::unexpected(text.error());
  // Started after the text check, so refused empty text is not timed.
  const auto timer = report::PhaseTimer::start_now(kPlanningPhase);
  auto planned = plan_sql(*context_, *text, cancellation);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return add_planned_sql(*text, std::move(*planned), timer);
}

std::expected<LazyTable, CoreError> QuorvelSession::register_derived_alias(
    const LazyTable& table, std::string alias, const std::optional<support::CancellationToken>& cancellation) {
  // Cancellation is looked at only here; once the checks below have passed, the view creation runs
  // to its end.
  if (cancelled(cancellation)) {
    return std::unexpected(CoreError::SqlTable{SqlTablePhase::RegisterDerivedAlias, std::string(kAliasCancelled)});
  }
  if (auto valid = report::validate_source_name(alias); !valid) return std::unexpected(std::move(valid.error()));
  if (auto available = ensure_name_available(alias); !available) return std::unexpected(std::move(available.error()));
  // All refusals come before the first change, so a bad or taken alias leaves the pending table
  // where it was.
  const auto position = pending_position(table);
  if (!position) return std::unexpected(not_pending_error());

  // Moved out before the erase, which makes the position stale.
  auto record = std::move(pending_tables_[*position]);
  pending_tables_.erase(pending_tables_.begin() + static_cast<std::ptrdiff_t>(*position));
  auto connection = context_->connect();
  if (auto created = derived::create_derived_view(*connection, alias, record.view); !created) {
    // A failed creation keeps the table pending so that another alias can be tried, but it goes to
    // the end: with A, B, C pending, a failure on B leaves A, C, B.
    pending_tables_.push_back(std::move(record));
    return std::unexpected(CoreError::SqlTable{SqlTablePhase::RegisterDerivedAlias, std::move(created.error())});
  }
  // The id stays the same and only the name changes, so lineage entries that refer to the table by
  // id still match. The alias is moved only now because creating the view still needed it.
  LazyTable handle{std::move(alias), record.table.table_id, TableKind::DerivedSql};
  derived_tables_.push_back(DerivedTable{handle, std::move(record.sql_text), std::move(record.lineage),
                                         std::move(record.phase_timings), std::move(record.schema),
                                         std::move(record.view.statement)});
  return handle;
}

std::expected<std::vector<derived::LineageEntry>, CoreError> QuorvelSession::resolve_table_lineage(
    const LazyTable& table) const {
  // Built anew for each call, so the walk sees the registries as they are now.
  const auto registries = snapshot(*this);
  return derived::resolve_table_lineage(registries.view(), table);
}

std::expected<derived::UsedSources, CoreError> QuorvelSession::used_sources(const LazyTable& table) const {
  const auto registries = snapshot(*this);
  return derived::used_sources(registries.view(), table);
}

}  // namespace quorvel::orchestrator
