/*
 * Decides how an output's rows are read once derived tables have been cached. Early checks return
 * the plain handoff factory when nothing is selected, when the output's table is itself an alias
 * or a Delta source, or when its lineage touches no alias. Otherwise the table's SQL, statement
 * and schema are copied into a factory that opens an engine stream when it is called. Errors leave
 * by two routes: returned at once, or held in a factory that fails when run.
 */
#include "orchestrator/sql_server_workflows/write_all/cached_stream.hpp"

#include <algorithm>

#include "orchestrator/session/session.hpp"

namespace quorvel::orchestrator {

namespace {

struct CachedStreamSetup {
  std::shared_ptr<query_engine::EngineContext> context;
  std::string output_name;
  std::string sql_text;
  std::shared_ptr<const duckdb::SelectStatement> statement;  // as planning accepted it; read first
  std::shared_ptr<const arrow::Schema> schema;
  SourceUsageLogHandle usage;
  std::optional<support::CancellationToken> cancellation;
};

asio::awaitable<std::expected<sql_server::RecordBatchStreamPtr, CoreError>> open_cached_output_stream(
    CachedStreamSetup setup) {
  // One formatter fills all three error slots, so the output's name reaches the text whichever
  // slot is used.
  auto setup_error = [output = setup.output_name](std::string text) {
    return cached_output_stream_setup_error(output, text);
  };
  co_return co_await open_engine_stream(std::move(setup.context),
                                        EngineQuery{std::move(setup.sql_text), std::move(setup.statement), std::move(setup.schema), true},
                                        EngineStreamErrors{setup_error, setup_error, setup_error}, std::move(setup.usage),
                                        std::move(setup.cancellation));
}

// Defers a known failure until the stream is opened, so the caller can go on building its other
// work items. The coroutine reads its captures through the closure, so the factory must outlive
// the awaitable it returns.
sql_server::OutputStreamFactory failed_cached_output_stream(std::string output_name, CoreError error) {
  return [output_name = std::move(output_name), error = std::move(error)]()
             -> asio::awaitable<std::expected<sql_server::RecordBatchStreamPtr, CoreError>> {
    co_return std::unexpected(cached_output_stream_setup_core_error(output_name, error));
  };
}

}  // namespace

std::expected<sql_server::OutputStreamFactory, CoreError> output_stream_factory(
    const QuorvelSession& session, const OutputRequest& request, const std::vector<SharedAliasCandidate>& selected,
    SourceUsageLogHandle usage, std::optional<support::CancellationToken> cancellation) {
  if (selected.empty()) return query_handoff_stream_factory(session, request.table, std::move(usage), cancellation);
  // Aliases are matched to the session's derived tables by id; the first without a match ends the
  // call.
  for (const auto& alias : selected) {
    const bool registered = std::ranges::any_of(
        session.derived_tables(), [&](const DerivedTable& d) { return d.table.table_id == alias.table_id; });
    if (!registered) return std::unexpected(cached_alias_not_registered_error(alias.alias));
  }
  const auto& table = request.table;
  const bool is_alias = std::ranges::any_of(selected, [&](const auto& a) { return a.table_id == table.table_id; });
  if (is_alias || table.kind == TableKind::DeltaSource) {
    return query_handoff_stream_factory(session, table, std::move(usage), cancellation);
  }
  auto lineage = session.resolve_table_lineage(table);
  if (!lineage) return std::unexpected(std::move(lineage.error()));
  // The kind is compared as well as the id, so a source entry in the lineage does not count as a
  // cached read.
  const bool reads_cached = std::ranges::any_of(selected, [&](const auto& a) {
    return std::ranges::any_of(*lineage, [&](const derived::LineageEntry& e) {
      return e.kind == TableKind::DerivedSql && e.table_id == a.table_id;
    });
  });
  if (!reads_cached) return query_handoff_stream_factory(session, table, std::move(usage), cancellation);

  auto resolved = session.resolve(table);
  if (!resolved || std::holds_alternative<const RegisteredSource*>(*resolved)) {
    return failed_cached_output_stream(request.output_name, lazy_table_not_registered_error(table.name));
  }
  CachedStreamSetup setup{session.shared_context(), request.output_name, {}, {}, {}, std::move(usage), cancellation};
  if (const auto* const* d = std::get_if<const DerivedTable*>(&*resolved)) {
    setup.sql_text = (*d)->sql_text;
    setup.statement = (*d)->statement;
    setup.schema = (*d)->schema;
  } else {
    // Sources were ruled out above, so this branch expects a pending table; std::get throws on any
    // other alternative.
    const auto* p = std::get<const PendingDerivedTable*>(*resolved);
    setup.sql_text = p->sql_text;
    setup.statement = p->view.statement;
    setup.schema = p->schema;
  }
  // Good for one call: the setup is moved into the coroutine's frame, which frees the awaitable
  // from the factory's lifetime but leaves nothing for a second call.
  return sql_server::OutputStreamFactory(
      [setup = std::move(setup)]() mutable { return open_cached_output_stream(std::move(setup)); });
}

}  // namespace quorvel::orchestrator
