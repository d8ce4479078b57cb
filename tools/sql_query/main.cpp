// query: runs SQL over Delta tables through the engine, for people working on the code.
//   query [--delta NAME=URL[@VERSION]]... [--option KEY=VALUE]... [--backend native|kernel]
//         [--arrow FILE] "SQL"
// Prints the rows (or writes them as an Arrow IPC file with the schema the engine produced), then
// the scan metrics as JSON on stderr. An error exits non-zero with its message on stderr.
#include <arrow/c/bridge.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>

#include <charconv>
#include <cstdio>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>
#include <duckdb/main/client_context.hpp>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query_engine/catalog/provider.hpp"
#include "query_engine/context.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "report/source_scan.hpp"
#include "table_formats/delta/preflight.hpp"
#include "table_formats/delta/source.hpp"

namespace q = quorvel::query_engine;
namespace d = quorvel::delta;

namespace {

constexpr const char* kUsage =
    "usage: query [--delta NAME=URL[@VERSION]]... [--option KEY=VALUE]... [--backend native|kernel]\n"
    "             [--arrow FILE] \"SQL\"\n"
    "Registers the Delta tables (local paths or s3:// URLs; --option gives storage options to all of\n"
    "them), runs the SQL, prints the rows (or writes them to FILE as an Arrow IPC file), then the scan\n"
    "metrics as JSON on stderr.\n";

struct Args {
  struct Table {
    std::string name, url;
    std::optional<std::uint64_t> version;
  };
  std::vector<Table> tables;
  std::map<std::string, std::string> options;
  q::ReaderBackend backend = q::ReaderBackend::NativeAsync;
  std::optional<std::string> arrow_file;
  std::string sql;
};

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

std::optional<Args> parse(int argc, char** argv, std::string& error) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--delta") {
      auto v = value();
      auto eq = v ? v->find('=') : std::string::npos;
      if (eq == std::string::npos || eq == 0) return error = "--delta takes NAME=URL[@VERSION]", std::nullopt;
      Args::Table t{v->substr(0, eq), v->substr(eq + 1), std::nullopt};
      if (auto at = t.url.rfind('@'); at != std::string::npos) {
        std::uint64_t n = 0;
        const auto* begin = t.url.data() + at + 1;
        const auto* end = t.url.data() + t.url.size();
        if (auto [p, ec] = std::from_chars(begin, end, n); ec == std::errc() && p == end && begin != end) {
          t.version = n;
          t.url.resize(at);
        }
      }
      args.tables.push_back(std::move(t));
    } else if (arg == "--option") {
      auto v = value();
      auto eq = v ? v->find('=') : std::string::npos;
      if (eq == std::string::npos || eq == 0) return error = "--option takes KEY=VALUE", std::nullopt;
      args.options[v->substr(0, eq)] = v->substr(eq + 1);
    } else if (arg == "--backend") {
      auto v = value();
      if (v == "native") args.backend = q::ReaderBackend::NativeAsync;
      else if (v == "kernel") args.backend = q::ReaderBackend::OfficialKernel;
      else return error = "--backend takes native or kernel", std::nullopt;
    } else if (arg == "--arrow") {
      auto v = value();
      if (!v) return error = "--arrow takes a file name", std::nullopt;
      args.arrow_file = *v;
    } else if (arg.starts_with("--")) {
      return error = "unknown option " + arg, std::nullopt;
    } else if (args.sql.empty()) {
      args.sql = arg;
    } else {
      return error = "only one SQL text is taken", std::nullopt;
    }
  }
  if (args.sql.empty()) return error = "no SQL given", std::nullopt;
  return args;
}

int write_arrow(duckdb::QueryResult& result, duckdb::ClientContext& context, const std::string& path) {
  auto properties = context.GetClientProperties();
  ArrowSchema c_schema;
  duckdb::vector<std::string> names;
  for (const auto& n : result.GetNames()) names.push_back(n.GetIdentifierName());
  duckdb::ArrowConverter::ToArrowSchema(&c_schema, result.GetTypes(), names, properties);
  auto schema = arrow::ImportSchema(&c_schema);
  if (!schema.ok()) return fail(schema.status().ToString());
  auto file = arrow::io::FileOutputStream::Open(path);
  if (!file.ok()) return fail(file.status().ToString());
  auto writer = arrow::ipc::MakeFileWriter(*file, *schema);
  if (!writer.ok()) return fail(writer.status().ToString());
  while (auto chunk = result.FetchRaw()) {
    if (chunk->size() == 0) break;
    ArrowArray c_array;
    duckdb::ArrowConverter::ToArrowArray(*chunk, &c_array, properties, {});
    auto batch = arrow::ImportRecordBatch(&c_array, *schema);
    if (!batch.ok()) return fail(batch.status().ToString());
    if (auto st = (*writer)->WriteRecordBatch(**batch); !st.ok()) return fail(st.ToString());
  }
  if (result.HasError()) return fail(result.GetError());
  if (auto st = (*writer)->Close(); !st.ok()) return fail(st.ToString());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  std::string error;
  auto args = parse(argc, argv, error);
  if (!args) return fail(error + "\n" + kUsage);

  auto context = q::EngineContext::create({});
  if (!context) return fail(context.error());
  for (const auto& table : args->tables) {
    auto source = d::load_delta_source(d::DeltaSourceRequest{table.version, table.name, table.url, args->options});
    if (!source) return fail(source.error().display());
    auto report = d::preflight_delta_protocol(*source);
    if (!report) return fail(report.error().display());
    q::DeltaProviderScanExecutionOptions options;
    options.reader_backend = args->backend;
    auto provider = q::DeltaTableProvider::try_new(std::move(*source), std::move(*report), std::nullopt, options);
    if (!provider) return fail(provider.error().display());
    if (auto registered = (*context)->register_table(table.name, *provider); !registered) return fail(registered.error());
  }

  auto connection = (*context)->connect();
  auto scans = duckdb::make_shared_ptr<q::QueryScanMetrics>();
  connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, scans);
  auto result = connection->Query(args->sql);
  int status = 0;
  if (result->HasError()) {
    status = fail(result->GetError());
  } else if (args->arrow_file) {
    status = write_arrow(*result, *connection->context, *args->arrow_file);
  } else {
    std::cout << result->ToString();
  }
  auto metrics = nlohmann::json::array();
  for (const auto& stats : scans->registry.snapshot()) metrics.push_back(quorvel::report::source_scan_stats_to_json(stats));
  std::cerr << metrics.dump(2) << "\n";
  return status;
}
