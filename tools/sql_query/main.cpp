// query: runs SQL over Delta tables through the engine, for people working on the code.
//   query [--delta NAME=URL[@VERSION]]... [--option KEY=VALUE]... [--backend native|kernel]
//         [--arrow FILE] [--plan-only] [--] "SQL"
// Registers the tables in a session and plans the SQL exactly as Session.table_from_sql does, so the
// tool refuses whatever a user would be refused. Prints the rows (or writes them as an Arrow IPC file with the schema the engine produced), then
// the scan metrics as JSON on stderr. An error exits non-zero with its message on stderr.
#include <arrow/c/bridge.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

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

#include <nlohmann/json.hpp>

#include "orchestrator/session/session.hpp"
#include "query_engine/context.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "report/source_scan.hpp"
#include "table_formats/delta/source.hpp"

namespace q = quorvel::query_engine;
namespace d = quorvel::delta;
namespace o = quorvel::orchestrator;

namespace {

// Runs one SQL text through a session and keeps two streams apart: rows, plan and help text go to
// stdout, errors and scan metrics to stderr. parse fills an Args, from which main builds the
// session, registers the tables and plans the SQL. With --plan-only, print_plan then reports and
// nothing is executed. Otherwise the planned statement runs on a connection that carries a metrics
// collector, and its result goes to the console or through write_arrow. Failures pass through
// fail, which prints the message and gives status 1.
constexpr const char* kUsage =
    "usage: query [--delta NAME=URL[@VERSION]]... [--option KEY=VALUE]... [--backend native|kernel]\n"
    "             [--arrow FILE] [--plan-only] [--] \"SQL\"\n"
    "Registers the Delta tables (local paths or s3:// URLs; --option gives storage options to all of\n"
    "them), runs the SQL, prints the rows (or writes them to FILE as an Arrow IPC file), then the scan\n"
    "metrics as JSON on stderr. The SQL is planned as Session.table_from_sql plans it; --plan-only\n"
    "prints the planned schema, lineage and used sources as JSON instead of running it. A SQL text that\n"
    "begins with a -- comment goes after --.\n";

// What parse hands to main. An empty sql means that none has been given yet, which parse relies on
// both to refuse a second text and to refuse a command line without one. The options map is shared
// by all tables.
struct Args {
  struct Table {
    std::string name, url;
    std::optional<std::uint64_t> version;
  };
  std::vector<Table> tables;
  std::map<std::string, std::string> options;
  q::ReaderBackend backend = q::ReaderBackend::NativeAsync;
  std::optional<std::string> arrow_file;
  bool plan_only = false;
  std::string sql;
};

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

// Stops at the first argument it can't take, with error set. In the returns of the form error =
// "...", std::nullopt the comma operator runs the assignment first and then yields nullopt.
std::optional<Args> parse(int argc, char** argv, std::string& error) {
  Args args;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_ended || !arg.starts_with("--")) {
      if (!args.sql.empty()) return error = "only one SQL text is taken", std::nullopt;
      args.sql = arg;
      continue;
    }
    // Takes the next argument by advancing the loop's own i, captured by reference, so the loop
    // doesn't read the value again as an option. An empty optional means the command line has
    // ended.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--") {
      options_ended = true;
    } else if (arg == "--delta") {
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
      // The split is at the first =, so a value may itself contain one. When a key is repeated,
      // the last value wins.
      args.options[v->substr(0, eq)] = v->substr(eq + 1);
    } else if (arg == "--backend") {
      auto v = value();
      // A missing value is an empty optional, which equals neither name, so it reaches the same
      // error as a wrong one.
      if (v == "native") args.backend = q::ReaderBackend::NativeAsync;
      else if (v == "kernel") args.backend = q::ReaderBackend::OfficialKernel;
      else return error = "--backend takes native or kernel", std::nullopt;
    } else if (arg == "--arrow") {
      auto v = value();
      if (!v) return error = "--arrow takes a file name", std::nullopt;
      args.arrow_file = *v;
    } else if (arg == "--plan-only") {
      args.plan_only = true;
    } else {
      return error = "unknown option " + arg + " (a SQL text that begins with a -- comment goes after --)", std::nullopt;
    }
  }
  if (args.sql.empty()) return error = "no SQL given", std::nullopt;
  return args;
}

// Writes the result to path chunk by chunk. Schema and arrays are converted with the same client
// properties, because each batch is imported against the schema made here and the two must agree
// on Arrow types. A result without rows still gives a file with the schema and no batches.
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
  // A null or empty chunk ends the loop. That alone doesn't prove success, hence the HasError
  // check before the file is finished.
  while (auto chunk = result.FetchRaw()) {
    if (chunk->size() == 0) break;
    ArrowArray c_array;
    duckdb::ArrowConverter::ToArrowArray(*chunk, &c_array, properties, {});
    auto batch = arrow::ImportRecordBatch(&c_array, *schema);
    if (!batch.ok()) return fail(batch.status().ToString());
    if (auto st = (*writer)->WriteRecordBatch(**batch); !st.ok()) return fail(st.ToString());
  }
  if (result.HasError()) return fail(result.GetError());
  // Close writes the IPC footer, which readers of the file format need to find the batches.
  if (auto st = (*writer)->Close(); !st.ok()) return fail(st.ToString());
  return 0;
}

nlohmann::json lineage_json(const o::derived::SqlLineage& lineage) {
  nlohmann::json deps = nlohmann::json::array();
  for (const auto& e : lineage.dependencies) {
    deps.push_back({{"kind", o::to_string(e.kind)}, {"table_id", e.table_id}, {"name", e.name}});
  }
  return {{"dependencies", deps},
          {"cte_names", lineage.cte_names},
          {"unresolved_references", lineage.unresolved_references},
          {"extraction_error", lineage.extraction_error ? nlohmann::json(*lineage.extraction_error) : nullptr}};
}

int print_plan(const o::QuorvelSession& session, const o::LazyTable& table, const o::PendingDerivedTable& pending) {
  nlohmann::json out;
  out["table"] = {{"name", table.name}, {"table_id", table.table_id}, {"kind", o::to_string(table.kind)}};
  out["sql_text"] = pending.sql_text;
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& field : pending.schema->fields()) {
    fields.push_back({{"name", field->name()}, {"type", field->type()->ToString()}, {"nullable", field->nullable()}});
  }
  out["schema"] = fields;
  out["lineage"] = lineage_json(pending.lineage);
  // Looked up before anything is printed, so an error here leaves stdout empty.
  auto used = session.used_sources(table);
  if (!used) return fail(used.error().display());
  out["used_sources"] = used->has_value() ? nlohmann::json(**used) : nlohmann::json("unknown");
  std::cout << out.dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Scanned ahead of parse, so help is shown with status 0 even if the rest of the line would be
  // refused.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  std::string error;
  auto args = parse(argc, argv, error);
  if (!args) return fail(error + "\n" + kUsage);

  o::SessionOptions options;
  options.provider_scan_options.reader_backend = args->backend;
  auto session = o::QuorvelSession::create(std::move(options));
  if (!session) return fail(session.error().display());
  for (const auto& table : args->tables) {
    auto registered = session->register_delta_source(d::DeltaSourceRequest{table.version, table.name, table.url, args->options});
    if (!registered) return fail(registered.error().display());
  }
  auto table = session->table_from_sql(args->sql);
  if (!table) return fail(table.error().display());
  // The last entry is the one table_from_sql has just added. Both print_plan and the run below use
  // it, so no other SQL may be planned on this session in between.
  const auto& pending = session->pending_tables().back();
  if (args->plan_only) return print_plan(*session, *table, pending);

  auto connection = session->context().connect();
  auto scans = duckdb::make_shared_ptr<q::QueryScanMetrics>();
  // The collector must be registered before the query starts, so that it can be found by its key
  // during the scans. The shared pointer held here lets the counts be read afterwards.
  connection->context->registered_state->Insert(q::QueryScanMetrics::kKey, scans);
  // The statement planning accepted, as the handoff runs it.
  auto result = connection->Query(pending.view.statement->Copy());
  // The status is held back instead of returned at once, so the metrics are printed even when the
  // query or the file write fails. In that case stderr has the message first and the JSON after
  // it.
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
