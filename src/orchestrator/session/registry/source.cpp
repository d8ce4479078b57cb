#include "orchestrator/session/registry/source.hpp"

#include "report/source_names.hpp"
#include "orchestrator/session/session.hpp"
#include "query_engine/catalog/registration.hpp"
#include "table_formats/delta/preflight.hpp"

namespace quorvel::orchestrator {

std::expected<LazyTable, CoreError> QuorvelSession::register_delta_source(delta::DeltaSourceRequest request) {
  if (auto available = ensure_name_available(request.source_name); !available) {
    return std::unexpected(std::move(available.error()));
  }
  std::vector<report::PhaseTimingReport> timings;
  const auto cancellation = request.cancellation;

  auto timer = report::PhaseTimer::start_now(kSourceLoadingStage);
  auto loaded = delta::load_delta_source(std::move(request));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  timings.push_back(timer.completed());

  timer = report::PhaseTimer::start_now(kProtocolPreflightStage);
  auto protocol = delta::run_protocol_preflight(*loaded);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  timings.push_back(timer.completed());

  // The last point at which a cancelled call leaves the session as it was.
  if (cancellation && cancellation->cancelled()) {
    return std::unexpected(CoreError(CoreError::DeltaSourceEngine{"Delta source registration was cancelled"}));
  }

  timer = report::PhaseTimer::start_now(kRegistrationStage);
  std::vector<query_engine::DeltaRegistrationRequest> requests;
  requests.push_back({std::nullopt, std::move(*loaded), std::move(*protocol)});
  auto registered =
      query_engine::register_delta_source_table(*context_, std::move(requests), options_.provider_scan_options);
  if (!registered) return std::unexpected(std::move(registered.error()));
  timings.push_back(timer.completed());

  if (registered->empty()) {
    return std::unexpected(CoreError(CoreError::Config{"Delta source registration returned no registered source"}));
  }
  auto& record = registered->front();
  LazyTable table{record.table_name, take_table_id(), TableKind::DeltaSource};
  sources_.push_back(RegisteredSource{table, std::move(record.table_uri), std::move(record.protocol_report),
                                      std::move(timings), std::move(record.schema), record.snapshot_version});
  return table;
}

const RegisteredSource* QuorvelSession::find_source(std::string_view name) const {
  for (const auto& source : sources_) {
    if (report::names_equal(source.table.name, name)) return &source;
  }
  return nullptr;
}

std::expected<void, CoreError> QuorvelSession::ensure_name_available(std::string_view name) const {
  const bool taken = find_source(name) != nullptr ||
                     std::ranges::any_of(derived_tables_, [&](const auto& d) { return report::names_equal(d.table.name, name); });
  if (taken) return std::unexpected(CoreError(CoreError::DuplicateSourceName{std::string(name)}));
  return {};
}

std::optional<std::size_t> QuorvelSession::pending_position(const LazyTable& table) const {
  if (table.kind != TableKind::DerivedSql) return std::nullopt;
  for (std::size_t i = 0; i < pending_tables_.size(); ++i) {
    if (pending_tables_[i].table.table_id == table.table_id) return i;
  }
  return std::nullopt;
}

std::expected<ResolvedTable, CoreError> QuorvelSession::resolve(const LazyTable& table) const {
  if (table.kind == TableKind::DeltaSource) {
    for (const auto& source : sources_) {
      if (source.table.table_id == table.table_id) return ResolvedTable(&source);
    }
  } else {
    for (const auto& derived : derived_tables_) {
      if (derived.table.table_id == table.table_id) return ResolvedTable(&derived);
    }
    for (const auto& pending : pending_tables_) {
      if (pending.table.table_id == table.table_id) return ResolvedTable(&pending);
    }
  }
  return std::unexpected(lazy_table_not_registered_error(table.name));
}

}  // namespace quorvel::orchestrator
