// One Delta table through the whole pipeline (session, DuckDB, handoff stream, writer) into a server in
// sink mode, as one output of write_to_mssql.
// Usage: bench_e2e PORT DELTA_PATH PACKET [wire]   Prints {"seconds": s, "rows": n, "peak_rss_kb": k}.
// wire: the ceiling of the same load. The table's rows are read into memory first (every Parquet file,
// the partition value as its column), then the clock runs over what the writer alone does with them:
// connect, the table made as create_and_load makes it, direct encoding over direct packets, finalize.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <format>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <parquet/arrow/reader.h>

#include "arrow_mssql/schema/table_mapping.hpp"
#include "arrow_mssql/write/direct/rows/append.hpp"
#include "arrow_mssql/write/writer.hpp"
#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "support/peak_memory.hpp"
#include "tds_client/client/bulk.hpp"
#include "tds_client/client/client.hpp"

namespace o = quorvel::orchestrator;
namespace report = quorvel::report;
namespace am = quorvel::arrow_mssql;
namespace client = quorvel::tds_client::client;

namespace {

// Used for the session's output batches and for the slices read_rows cuts, so both modes are set
// to the same batch size.
constexpr std::int64_t kBatchRows = 65536;

// The pipeline uses all of these options, while send_rows takes only schema_options from them.
// Keeping the policies here makes both modes map the columns alike.
o::SessionOptions session_options(const std::string& port, const std::string& packet) {
  o::SessionOptions options;
  options.output_batch_size = kBatchRows;
  options.schema_options.string_policy = am::StringPolicy::nvarchar(20);
  options.schema_options.timezone_policy = am::TimezonePolicy::NormalizeUtcDateTime2;
  // A sink-mode server counts rows but stores none.
  options.validation_options.target_validation_mode = o::TargetValidationMode::Disabled;
  options.default_mssql_connection = report::MssqlConnectionConfig{
      std::format("server=tcp:127.0.0.1,{};user id=sa;password=Passw0rd!;database=master;packet size={}", port, packet),
      std::nullopt};
  return options;
}

// Doubled braces are std::format's escape for literal ones. The peak covers the whole process, so
// in wire mode it includes the table held in memory; 0 means that it could not be read.
std::string peak_rss_json(double seconds, std::uint64_t rows) {
  // VmHWM, not ru_maxrss: the latter keeps the Python parent's peak across exec.
  return std::format(R"({{"seconds": {}, "rows": {}, "peak_rss_kb": {}}})", seconds, rows,
                     quorvel::support::peak_resident_kib().value_or(0));
}

// Creating the session is left out of the time; registering the Delta source and the complete
// write are in it.
int pipeline(const std::string& port, const std::string& path, const std::string& packet) {
  auto session = o::QuorvelSession::create(session_options(port, packet));
  if (!session) {
    std::cerr << session.error().display() << "\n";
    return 1;
  }
  const o::QuorvelRuntime& runtime = session->runtime();
  const auto start = std::chrono::steady_clock::now();
  auto table = session->register_delta_source({std::nullopt, "bench_source", path, {}});
  if (!table) {
    std::cerr << table.error().display() << "\n";
    return 1;
  }
  auto written = o::write_to_mssql(runtime, *session,
                                   {*table, "bench", "dbo", "bench_e2e", std::nullopt, report::LoadMode::CreateAndLoad,
                                    report::RunMode::Execute});
  // Taken before the result is inspected, so error handling and printing do not count.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!written) {
    std::cerr << written.error().display() << "\n";
    return 1;
  }
  std::cout << peak_rss_json(seconds, written->stats.rows_written) << "\n";
  return 0;
}

// The table's rows in batches of kBatchRows, columns in the table's order: each file's columns with
// its partition value (flag, from the directory name flag=true|false) put back at its place.
std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_rows(const std::filesystem::path& table) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(table)) {
    if (entry.is_regular_file() && entry.path().extension() == ".parquet") files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes the batches come in the same order
  // on each run.
  std::ranges::sort(files);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (const auto& file : files) {
    // The partition value comes from the file's immediate parent directory. One file outside a
    // flag= directory makes the whole read fail, since its rows would have no value for that
    // column.
    const auto dir = file.parent_path().filename().string();
    if (!dir.starts_with("flag=")) return std::nullopt;
    const bool flag = dir == "flag=true";
    auto input = arrow::io::ReadableFile::Open(file.string());
    if (!input.ok()) return std::nullopt;
    auto reader = parquet::arrow::OpenFile(*input, arrow::default_memory_pool());
    if (!reader.ok()) return std::nullopt;
    auto rows = (*reader)->ReadTable();
    if (!rows.ok()) return std::nullopt;
    // TableBatchReader also ends a batch at chunk boundaries, so chunks are merged first to get
    // full slices: a file of 150000 rows gives 65536, 65536 and 18928.
    auto combined = (*rows)->CombineChunks();
    if (!combined.ok()) return std::nullopt;
    // The reader refers to the table without owning it, so combined has to stay alive until the
    // loop ends.
    arrow::TableBatchReader slices(**combined);
    slices.set_chunksize(kBatchRows);
    std::shared_ptr<arrow::RecordBatch> slice;
    // A null slice marks the end of the table.
    while (slices.ReadNext(&slice).ok() && slice) {
      auto flags = arrow::MakeArrayFromScalar(arrow::BooleanScalar(flag), slice->num_rows());
      if (!flags.ok()) return std::nullopt;
      // Inserting at the index of code puts flag directly before it and moves code one place on.
      const int at = slice->schema()->GetFieldIndex("code");
      auto with_flag = slice->AddColumn(at, arrow::field("flag", arrow::boolean()), *flags);
      if (at < 0 || !with_flag.ok()) return std::nullopt;
      batches.push_back(*with_flag);
    }
  }
  return batches;
}

// Returns the exit status and reports through seconds and rows, which are set only on success. Its
// parameters are references, so the caller must keep the arguments alive until the coroutine has
// finished. batches must not be empty, because the first one supplies the schema.
asio::awaitable<int> send_rows(const std::string& port, const std::string& packet,
                               const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, double& seconds,
                               std::uint64_t& rows) {
  const auto policies = session_options(port, packet).schema_options;
  // One mapping and one encoder, planned from the first batch, serve all batches, so the files
  // need to share a schema.
  auto mapping = am::plan_table_mapping(*batches.front()->schema(), policies);
  if (!mapping) co_return std::cerr << mapping.error().display() << "\n", 1;
  auto plan = am::build_writer_plan(am::WriteBackend::DirectRawBulk, policies, mapping->mappings);
  if (!plan) co_return std::cerr << plan.error().display() << "\n", 1;
  // Refers into plan, which stays in the coroutine frame across the suspensions below.
  const auto& encoder = *plan->direct_encoder;
  // Mapping and planning are already done; connecting and creating the table are timed.
  const auto start = std::chrono::steady_clock::now();
  auto config = client::config_from_ado_string(
      std::format("server=tcp:127.0.0.1,{};uid=sa;pwd=Passw0rd!;database=master;packet size={}", port, packet));
  if (!config) co_return 1;
  auto c = co_await client::open_client(std::move(*config));
  if (!c) co_return std::cerr << c.error().display() << "\n", 1;
  // The table as the pipeline's create_and_load makes it, from the same mapping.
  const auto ddl = am::create_table_sql(am::TableName{"bench_wire", "dbo"}, mapping->mappings);
  if (auto made = co_await c->execute(ddl, {}); !made) co_return std::cerr << made.error().display() << "\n", 1;
  // Must name the table that the DDL above creates; the two spellings are kept in step by hand.
  auto request = co_await c->bulk_insert("[dbo].[bench_wire]", true);
  if (!request) co_return std::cerr << request.error().display() << "\n", 1;
  for (const auto& batch : batches) {
    auto measured = am::measure_direct_batch(encoder, *batch);
    if (!measured) co_return std::cerr << measured.error().display() << "\n", 1;
    auto ranges = am::plan_row_ranges(*measured, am::kDirectRangeByteLimit);
    if (!ranges) co_return std::cerr << ranges.error().display() << "\n", 1;
    for (const auto& r : *ranges) {
      // Carries an encoding error out of the callback, while added carries the client's result. It
      // is checked first so that the encoder's own message is the one printed.
      std::optional<am::MssqlWriteError> slot;
      auto added = co_await request->append_raw_rows(
          [&](client::RawRowWriter& w) {
            // Captures by reference, which works because the append is awaited before r, measured
            // or batch go out of scope.
            return am::append_direct_rows(encoder, *batch, *measured, r.start_row, r.row_count, w);
          },
          slot);
      if (slot) co_return std::cerr << slot->display() << "\n", 1;
      if (!added) co_return std::cerr << added.error().display() << "\n", 1;
    }
  }
  // Consumes the request, so nothing can be appended after it. The clock stops only after this
  // completes, so finishing the load is part of the time.
  auto done = co_await std::move(*request).finalize();
  if (!done) co_return std::cerr << done.error().display() << "\n", 1;
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rows = done->total();
  co_return 0;
}

// Reads the whole table before any connection is made, then runs send_rows to completion on this
// thread.
int wire_ceiling(const std::string& port, const std::string& path, const std::string& packet) {
  auto batches = read_rows(path);
  if (!batches || batches->empty()) {
    std::cerr << "cannot read the table's Parquet files under " << path << "\n";
    return 1;
  }
  asio::io_context io;
  // Starts as failure, so success is reported only if the coroutine completes and returns 0.
  int status = 1;
  double seconds = 0;
  std::uint64_t rows = 0;
  // The coroutine and the handler both refer to locals of this function; io.run() below does not
  // return while the coroutine is still pending, which keeps those references valid.
  asio::co_spawn(io, send_rows(port, packet, *batches, seconds, rows), [&](std::exception_ptr e, int rc) {
    // Rethrowing here lets an exception from the coroutine leave through io.run() instead of being
    // lost.
    if (e) std::rethrow_exception(e);
    status = rc;
  });
  io.run();
  if (status == 0) std::cout << peak_rss_json(seconds, rows) << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A fourth argument other than wire is refused rather than ignored. Usage errors exit with 2,
  // failed runs with 1.
  if (argc < 4 || (argc > 4 && std::string(argv[4]) != "wire")) {
    std::cerr << "usage: bench_e2e PORT DELTA_PATH PACKET [wire]\n";
    return 2;
  }
  if (argc > 4) return wire_ceiling(argv[1], argv[2], argv[3]);
  return pipeline(argv[1], argv[2], argv[3]);
}
