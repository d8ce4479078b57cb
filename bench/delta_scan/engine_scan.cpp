// One query's rows streamed out of DuckDB as Arrow record batches (its Arrow result format), as a
// consumer of the engine takes them. Usage:
//   bench_engine_scan engine TABLE THREADS BATCH [WHERE]   -- SELECT * over the Delta table in a session
//   bench_engine_scan duckdb TABLE THREADS BATCH [WHERE]   -- a plain DuckDB's read_parquet, same files
// Prints {"rows", "seconds", "peak_rss_kb", "metrics"} as JSON; seconds cover the query only.
#include <arrow/c/bridge.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>

#include <chrono>
#include <cstdlib>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_format.hpp>
#include <duckdb/main/query_result_stream.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>
#include <duckdb/main/client_context.hpp>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "orchestrator/session/session.hpp"
#include "query_engine/context.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "report/source_scan.hpp"
#include "support/peak_memory.hpp"
#include "support/data_memory/data_memory_pool.hpp"
#include "table_formats/delta/source.hpp"

namespace q = quorvel::query_engine;
namespace o = quorvel::orchestrator;

namespace {

struct Drained {
  std::uint64_t rows = 0;
  std::string error;
};

// Streams the result in DuckDB's Arrow result format (its producers cut batches of `batch` rows);
// each batch is imported and dropped.
Drained drain(duckdb::Connection& connection, const std::string& sql, std::uint64_t batch) {
  Drained out;
  // Room for a few batches per thread: with DuckDB's default (10 MiB) its producers wait on the one
  // consumer and the query runs on about one core.
  if (const char* mib = std::getenv("QV_BENCH_STREAM_MIB")) {
    connection.context->config.max_streaming_buffer_size = std::strtoull(mib, nullptr, 10) << 20;
  }
  try {
    auto result = connection.Submit(sql, duckdb::make_shared_ptr<duckdb::ArrowFormat>(batch));
    if (result->HasError()) return {0, result->GetError()};
    auto properties = connection.context->GetClientProperties();
    ArrowSchema c_schema;
    duckdb::vector<std::string> names;
    for (const auto& n : result->GetNames()) names.push_back(n.GetIdentifierName());
    duckdb::ArrowConverter::ToArrowSchema(&c_schema, result->GetTypes(), names, properties);
    auto schema = arrow::ImportSchema(&c_schema);
    if (!schema.ok()) return {0, schema.status().ToString()};
    duckdb::QueryResultStream<duckdb::ArrowFormat> stream(std::move(result));
    while (auto array = stream.Fetch()) {
      auto imported = arrow::ImportRecordBatch(&array->arrow_array, *schema);
      if (!imported.ok()) return {out.rows, imported.status().ToString()};
      out.rows += static_cast<std::uint64_t>((*imported)->num_rows());
    }
  } catch (const std::exception& e) {
    return {out.rows, e.what()};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench_engine_scan engine|duckdb TABLE THREADS BATCH [WHERE]\n";
    return 2;
  }
  const std::string mode = argv[1], table = argv[2];
  const auto threads = std::strtoull(argv[3], nullptr, 10);
  const auto batch = std::strtoull(argv[4], nullptr, 10);
  const std::string where = argc > 5 ? std::string(" WHERE ") + argv[5] : "";
  nlohmann::json out;
  Drained drained;
  std::chrono::steady_clock::time_point started;
  if (mode == "engine") {
    o::SessionOptions options;
    options.target_partitions = threads;
    options.output_batch_size = batch;
    auto session = o::QuorvelSession::create(std::move(options));
    if (!session) return std::cerr << session.error().display() << "\n", 1;
    auto registered = session->register_delta_source(quorvel::delta::DeltaSourceRequest{std::nullopt, "t", table, {}});
    if (!registered) return std::cerr << registered.error().display() << "\n", 1;
    auto connection = session->context().connect();
    auto scans = duckdb::make_shared_ptr<q::QueryScanMetrics>();
    connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, scans);
    started = std::chrono::steady_clock::now();
    drained = drain(*connection, "SELECT * FROM t" + where, batch);
    out["metrics"] = nlohmann::json::array();
    for (const auto& stats : scans->registry.snapshot()) out["metrics"].push_back(quorvel::report::source_scan_stats_to_json(stats));
  } else if (mode == "duckdb") {
    duckdb::DBConfig config;
    config.SetOptionByName("threads", duckdb::Value::BIGINT(static_cast<std::int64_t>(threads)));
    duckdb::DuckDB db(nullptr, &config);
    duckdb::Connection connection(db);
    started = std::chrono::steady_clock::now();
    drained = drain(connection, "SELECT * FROM read_parquet('" + table + "/**/*.parquet', hive_partitioning = true)" + where, batch);
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!drained.error.empty()) return std::cerr << drained.error << "\n", 1;
  out["rows"] = drained.rows;
  out["seconds"] = seconds;
  out["peak_rss_kb"] = quorvel::support::peak_resident_kib().value_or(0);
  // The part of the peak held by the scan's Arrow buffers (decoded batches, pages, read-ahead bytes).
  out["arrow_peak_kb"] = quorvel::support::data_memory_pool()->max_memory() / 1024;
  std::cout << out.dump() << "\n";
  return 0;
}
