// One Delta table through the whole pipeline (session, DuckDB, handoff stream, writer) into a server in
// sink mode, as one output of write_to_mssql.
// Usage: bench_e2e PORT DELTA_PATH PACKET   Prints {"seconds": s, "rows": n, "peak_rss_kb": k}.
#include <chrono>
#include <format>
#include <iostream>

#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "support/peak_memory.hpp"

namespace o = quorvel::orchestrator;
namespace report = quorvel::report;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_e2e PORT DELTA_PATH PACKET\n";
    return 2;
  }
  o::SessionOptions options;
  options.output_batch_size = 65536;
  options.schema_options.string_policy = quorvel::arrow_mssql::StringPolicy::nvarchar(20);
  options.schema_options.timezone_policy = quorvel::arrow_mssql::TimezonePolicy::NormalizeUtcDateTime2;
  // A sink-mode server counts rows but stores none.
  options.validation_options.target_validation_mode = o::TargetValidationMode::Disabled;
  options.default_mssql_connection = report::MssqlConnectionConfig{
      std::format("server=tcp:127.0.0.1,{};user id=sa;password=Passw0rd!;database=master;packet size={}", argv[1],
                  argv[3]),
      std::nullopt};
  auto session = o::QuorvelSession::create(std::move(options));
  if (!session) {
    std::cerr << session.error().display() << "\n";
    return 1;
  }
  const o::QuorvelRuntime& runtime = session->runtime();
  const auto start = std::chrono::steady_clock::now();
  auto table = session->register_delta_source({std::nullopt, "bench_source", argv[2], {}});
  if (!table) {
    std::cerr << table.error().display() << "\n";
    return 1;
  }
  auto written = o::write_to_mssql(runtime, *session,
                                   {*table, "bench", "dbo", "bench_e2e", std::nullopt, report::LoadMode::CreateAndLoad,
                                    report::RunMode::Execute});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!written) {
    std::cerr << written.error().display() << "\n";
    return 1;
  }
  // VmHWM, not ru_maxrss: the latter keeps the Python parent's peak across exec.
  std::cout << std::format(R"({{"seconds": {}, "rows": {}, "peak_rss_kb": {}}})", seconds,
                           written->stats.rows_written, quorvel::support::peak_resident_kib().value_or(0))
            << "\n";
  return 0;
}
