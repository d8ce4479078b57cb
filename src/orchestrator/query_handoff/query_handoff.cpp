/*
 * Turns a session table into an engine query and that query into a record-batch stream. The table
 * is resolved while the session is at hand; opening the stream needs only the engine context, so
 * the factory carries the finished query and that context instead of the session. The lookup
 * option chosen at resolution travels with the query and later decides under which label a lookup
 * failure is reported.
 */
#include "orchestrator/query_handoff/query_handoff.hpp"

#include <variant>

#include "orchestrator/session/session.hpp"
#include "query_engine/context.hpp"

namespace quorvel::orchestrator {

namespace {

std::string select_all(std::string_view name) { return "SELECT * FROM " + query_engine::quote_identifier(name); }

}  // namespace

std::expected<TableQuery, CoreError> handoff_table_query(const QuorvelSession& session, const LazyTable& table) {
  auto resolved = session.resolve(table);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::visit(
      [](const auto* entry) -> TableQuery {
        using Entry = std::remove_cvref_t<decltype(*entry)>;
        // A pending table has no catalog name to select from, so its parsed statement is passed
        // and the SQL text stays empty. Sources and registered derived tables go the other way:
        // text by name, null statement.
        if constexpr (std::is_same_v<Entry, PendingDerivedTable>) {
          return {{{}, entry->view.statement, entry->schema}, "pending_table"};
        } else {
          return {{select_all(entry->table.name), nullptr, entry->schema}, "registered_table"};
        }
      },
      *resolved);
}

asio::awaitable<std::expected<sql_server::RecordBatchStreamPtr, CoreError>> open_query_output_stream(
    std::shared_ptr<query_engine::EngineContext> context, TableQuery table, SourceUsageLogHandle usage,
    std::optional<support::CancellationToken> cancellation) {
  // Views a string literal, so the error callback can keep it after `table` is gone.
  const auto lookup = table.lookup_option;
  EngineStreamErrors errors{
      [lookup](std::string text) {
        return lookup == "pending_table" ? batch_pipeline_handoff_error("pending_table", std::move(text))
                                         : batch_pipeline_handoff_error("registered_table", std::move(text));
      },
      [](std::string text) { return batch_pipeline_handoff_error("physical_plan", std::move(text)); },
      [](std::string text) { return batch_pipeline_handoff_error("query_output_stream", std::move(text)); },
  };
  co_return co_await open_engine_stream(std::move(context), std::move(table.query), std::move(errors), std::move(usage),
                                        std::move(cancellation));
}

std::expected<sql_server::OutputStreamFactory, CoreError> query_handoff_stream_factory(
    const QuorvelSession& session, const LazyTable& table, SourceUsageLogHandle usage,
    std::optional<support::CancellationToken> cancellation) {
  auto query = handoff_table_query(session, table);
  if (!query) return std::unexpected(std::move(query.error()));
  // The call moves the captured query, usage and cancellation out, so a second call would find
  // them emptied.
  return sql_server::OutputStreamFactory(
      [context = session.shared_context(), query = std::move(*query), usage = std::move(usage),
       cancellation = std::move(cancellation)]() mutable {
        return open_query_output_stream(context, std::move(query), std::move(usage), std::move(cancellation));
      });
}

std::vector<report::ProviderReadStats> handoff_used_sources(const SourceUsageLogHandle& usage) {
  return usage ? usage->copy() : std::vector<report::ProviderReadStats>{};
}

}  // namespace quorvel::orchestrator
