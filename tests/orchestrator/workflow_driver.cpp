// Drives a session through the blocking entry points from a JSON script on stdin (Python tests
// start the test server and check the results and the stored rows).
//   {"sources": [{"name", "path"}], "derived": [{"sql", "alias"?}], "default_conn"?, "output_batch_size"?,
//    "workers"? (the runtime's worker count; default: the CPUs the process may run on),
//    "calls": [{"op": "write"|"dry_run"|"write_all"|"dry_run_all", "cache_mode"?, "outputs": [
//       {"table": source or alias name, or "pending:<derived index>", "name", "schema", "target",
//        "load_mode", "conn"?, "run_mode"?}]}]}
// stdout: {"calls": [{"ok": report} | {"error": {"phase", "kind", "message", "context"}}], "events": [...]}
#include <iostream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "observability/capture.hpp"
#include "orchestrator/session/session.hpp"
#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "report/dry_run.hpp"
#include "report/sql_server/write.hpp"
#include "report/write_all.hpp"

namespace o = quorvel::orchestrator;
namespace obs = quorvel::observability;
namespace report = quorvel::report;
using nlohmann::json;

namespace {

// The context key is written even when the error has none, as null, so a reader can count on the
// same four keys.
json error_json(const report::CoreError& e) {
  json j = {{"phase", e.phase()}, {"kind", e.kind()}, {"message", e.display()}};
  auto context = e.context_json();
  j["context"] = context ? *context : json();
  return j;
}

template <class T, class F>
json result_json(const std::expected<T, report::CoreError>& result, F to_json) {
  // The inner pair starts with a string, so the braces build an object with one key, not an array.
  // A failed call becomes a result like any other and the script goes on with the next call.
  if (!result) return {{"error", error_json(result.error())}};
  return {{"ok", to_json(*result)}};
}

// Used as `return fail(...)` in main: the message goes to stderr and the exit status is 1. Stdout
// stays empty, since the results are printed only at the end.
int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

}  // namespace

int main() {
  json script;
  try {
    script = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Capturing starts before the runtime and session exist, so events from their creation can be
  // recorded as well.
  auto& recorder = obs::testing::capture("quorvel=info");

  o::SessionOptions options;
  if (script.contains("default_conn")) {
    options.default_mssql_connection = report::MssqlConnectionConfig{script["default_conn"].get<std::string>(), std::nullopt};
  }
  if (script.contains("output_batch_size")) options.output_batch_size = script["output_batch_size"].get<std::uint64_t>();
  o::RuntimeOptions runtime_options;
  if (script.contains("workers")) runtime_options.worker_threads = script["workers"].get<std::size_t>();
  auto created = o::QuorvelRuntime::create(runtime_options);
  if (!created) return fail(created.error().display());
  auto session = o::QuorvelSession::create(std::move(options), std::move(*created));
  if (!session) return fail(session.error().display());
  // The runtime was moved into the session, so it has to be fetched back from there; `created` no
  // longer holds it.
  const o::QuorvelRuntime* runtime = &session->runtime();

  // Handles by the name a call uses for them: source names, alias names and "pending:<index>"
  // share this one map, so a later entry with the same name replaces the earlier one.
  std::map<std::string, o::LazyTable> tables;
  for (const auto& s : script.value("sources", json::array())) {
    auto lazy = session->register_delta_source(
        {std::nullopt, s.at("name").get<std::string>(), s.at("path").get<std::string>(), {}});
    if (!lazy) return fail(lazy.error().display());
    tables[lazy->name] = *lazy;
  }
  std::size_t index = 0;
  // Runs after the sources and in script order, so SQL can name a source or an alias that an
  // earlier entry registered.
  for (const auto& d : script.value("derived", json::array())) {
    auto lazy = session->table_from_sql(d.at("sql").get<std::string>());
    if (!lazy) return fail(lazy.error().display());
    // The index counts derived entries whether or not they have an alias. Two entries, the first
    // with alias "a", give the keys "pending:0", "a" and "pending:1".
    tables["pending:" + std::to_string(index++)] = *lazy;
    if (d.contains("alias")) {
      auto aliased = session->register_derived_alias(*lazy, d["alias"].get<std::string>());
      if (!aliased) return fail(aliased.error().display());
      tables[aliased->name] = *aliased;
    }
  }

  json calls = json::array();
  for (const auto& call : script.at("calls")) {
    const auto op = call.at("op").get<std::string>();
    // Only sets the default run mode of the outputs; the entry point is chosen from `op` further
    // down.
    const bool dry = op == "dry_run" || op == "dry_run_all";
    std::vector<o::OutputRequest> requests;
    for (const auto& out : call.at("outputs")) {
      o::OutputRequest r;
      const auto name = out.at("table").get<std::string>();
      if (auto it = tables.find(name); it != tables.end()) {
        r.table = it->second;
      } else {
        // An unknown name is not rejected here. It becomes a handle with a made-up id (999 unless
        // the script gives "table_id"), so the entry point's own answer to such a table ends up in
        // the results.
        r.table = o::LazyTable{name, out.value("table_id", std::uint64_t{999}), o::TableKind::DerivedSql};
      }
      // "target" is read even when "name" is given, so it is required for every output.
      r.output_name = out.value("name", out.at("target").get<std::string>());
      r.target_schema = out.value("schema", "dbo");
      r.target_table = out.at("target").get<std::string>();
      if (out.contains("conn")) r.connection = report::MssqlConnectionConfig{out["conn"].get<std::string>(), std::nullopt};
      r.load_mode = *report::parse_load_mode(out.value("load_mode", "create_and_load"));
      // An explicit "run_mode" wins over the default, which lets a script pair an operation with
      // the other mode. Text other than "dry_run" means Execute.
      const auto mode = out.value("run_mode", dry ? "dry_run" : "execute");
      r.run_mode = mode == "dry_run" ? report::RunMode::DryRun : report::RunMode::Execute;
      requests.push_back(std::move(r));
    }
    // The single-output operations use the first output and ignore the rest; an empty list makes
    // `at(0)` throw.
    if (op == "write") {
      calls.push_back(result_json(o::write_to_mssql(*runtime, *session, requests.at(0)), report::write_report_to_json));
    } else if (op == "dry_run") {
      calls.push_back(
          result_json(o::dry_run_to_mssql(*runtime, *session, requests.at(0)), report::dry_run_output_report_to_json));
    } else if (op == "write_all") {
      // A cache mode that does not parse falls back to Auto instead of failing the call. The dry
      // run of all outputs below takes no cache mode, so the key has no effect there.
      const auto mode = o::parse_cache_mode(call.value("cache_mode", "auto")).value_or(o::CacheMode::Auto);
      calls.push_back(result_json(o::write_all(*runtime, *session, requests, mode), report::write_all_report_to_json));
    } else {
      calls.push_back(result_json(o::dry_run_all_to_mssql(*runtime, *session, requests),
                                  report::dry_run_write_all_report_to_json));
    }
  }
  json events = json::array();
  // Taken after the last call so that events of all calls are included. Events without a
  // "telemetry_event" field come back as "<missing>" and are left out.
  for (const auto& event : recorder.take()) {
    if (auto name = event.text("telemetry_event"); name != "<missing>") events.push_back(name);
  }
  std::cout << json{{"calls", calls}, {"events", events}}.dump() << "\n";
  return 0;
}
