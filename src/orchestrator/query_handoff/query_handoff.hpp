#pragma once
// The query handoff: a session table becomes one engine query and then one record-batch stream.
// Registered sources and derived tables are read through the catalog by name; a pending derived
// table through its own SQL. The stream carries the schema registered for the table: a Delta
// source keeps its own schema, derived SQL the engine's schema recorded when it was planned.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "orchestrator/query_handoff/engine_stream.hpp"
#include "orchestrator/session/table.hpp"
#include "sql_server/execution/workflow/runner.hpp"

namespace quorvel::orchestrator {

class QuorvelSession;

// A table as the engine will read it.
struct TableQuery {
  EngineQuery query;
  std::string_view lookup_option;  // "registered_table" or "pending_table"
};

// By table id, first match: sources for delta_source; registered, then pending derived tables for
// derived_sql. Not found: "lazy table `{name}` is not registered in this session".
std::expected<TableQuery, CoreError> handoff_table_query(const QuorvelSession& session, const LazyTable& table);

// Executes the query as one stream whose errors are batch-pipeline handoff errors ("registered_table"
// or "pending_table", "physical_plan", "query_output_stream").
asio::awaitable<std::expected<sql_server::RecordBatchStreamPtr, CoreError>> open_query_output_stream(
    std::shared_ptr<query_engine::EngineContext> context, TableQuery table, SourceUsageLogHandle usage = nullptr,
    std::optional<support::CancellationToken> cancellation = std::nullopt);

// A call-once factory: the table's query is taken now (the registries as they are), the catalog is
// read when it is called.
std::expected<sql_server::OutputStreamFactory, CoreError> query_handoff_stream_factory(
    const QuorvelSession& session, const LazyTable& table, SourceUsageLogHandle usage,
    std::optional<support::CancellationToken> cancellation = std::nullopt);

std::vector<report::ProviderReadStats> handoff_used_sources(const SourceUsageLogHandle& usage);

}  // namespace quorvel::orchestrator
