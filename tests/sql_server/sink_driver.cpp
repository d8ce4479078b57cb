// Test driver: runs one or more sinks from a JSON script against a server and prints their results
// as JSON, so that the Python end-to-end tests can drive the writer against the test server.
//
// stdin:  {"loads": [{"conn", "output_name", "table", "schema", "load_mode", "validation", "backend",
//                     "stream": {"batches", "rows", "id_offset", "fail_after", "wrong_schema_at", "cancel_at"}
//                               or {"ipc": path of an Arrow IPC stream file},
//                     "timezone_policy": "reject" | "datetimeoffset" | "utc_datetime2"}]}
//         loads run concurrently, each on its own connection; "cancel_at": n cancels the load's
//         cancellation token just before the stream yields batch n; "cancel_after_ms" (beside
//         "stream") cancels it from another thread after that long; "abort_after_ms" aborts it
//         (a second stop: cleanup ends too) after that long.
// stdout: [{"ok": report} | {"error": {"phase", "kind", "message", "context", "cause"}}, ...], each
//         with "stream_cancelled" (the writer cancelled the stream) and "elapsed_ms".
#include <chrono>
#include <condition_variable>
#include <thread>
#include <iostream>
#include <mutex>

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "observability/log.hpp"
#include "report/sql_server/write.hpp"
#include "sql_server/execution/sink/sink.hpp"
#include "test_streams.hpp"

namespace obs = quorvel::observability;
namespace sq = quorvel::sql_server;
namespace report = quorvel::report;
using nlohmann::json;

namespace {

// Collects the "telemetry_event" names of every event, in order.
class Recorder final : public obs::Subscriber {
 public:
  void on_event(const obs::Event& event) override {
    for (const auto& f : event.fields) {
      if (f.name == "telemetry_event") {
        std::lock_guard lock(mutex_);
        events_.push_back(f.value.to_text());
      }
    }
  }
  json events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  json events_ = json::array();
};

sq::TargetValidationMode validation_mode(const std::string& s) {
  if (s == "disabled") return sq::TargetValidationMode::Disabled;
  if (s == "require") return sq::TargetValidationMode::Require;
  return sq::TargetValidationMode::ValidateIfPossible;
}

quorvel::arrow_mssql::WriteBackend backend(const std::string& s) {
  using B = quorvel::arrow_mssql::WriteBackend;
  if (s == "direct_raw") return B::DirectRawBulk;
  if (s == "direct_framed") return B::DirectFramedBulk;
  return B::BaselineTokenRow;
}

// The schema and batches of an Arrow IPC stream file (the tests write what their peer read).
std::pair<std::shared_ptr<arrow::Schema>, std::vector<std::shared_ptr<arrow::RecordBatch>>> read_ipc(const std::string& path) {
  auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(file).ValueOrDie();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (std::shared_ptr<arrow::RecordBatch> b; reader->ReadNext(&b).ok() && b != nullptr;) batches.push_back(b);
  return {reader->schema(), std::move(batches)};
}

quorvel::arrow_mssql::SchemaPolicyOptions policies(const json& load) {
  using quorvel::arrow_mssql::TimezonePolicy;
  quorvel::arrow_mssql::SchemaPolicyOptions o{};
  const auto tz = load.value("timezone_policy", "reject");
  o.timezone_policy = tz == "datetimeoffset" ? TimezonePolicy::DateTimeOffset
                      : tz == "utc_datetime2" ? TimezonePolicy::NormalizeUtcDateTime2
                                              : TimezonePolicy::Reject;
  return o;
}

json error_json(const report::CoreError& e) {
  json j = {{"phase", e.phase()}, {"kind", e.kind()}, {"message", e.display()}, {"cause", e.source_chain()}};
  auto context = e.context_json();
  j["context"] = context ? *context : json();
  return j;
}

asio::awaitable<void> run_load(json load, json& out) {
  report::ResolvedOutputTarget target;
  target.output_name = load.value("output_name", "out");
  target.target_table.table = load.at("table").get<std::string>();
  if (load.contains("schema") && !load["schema"].is_null()) target.target_table.schema = load["schema"].get<std::string>();
  target.connection.connection_string = load.at("conn").get<std::string>();
  target.connection_source = report::ConnectionSource::TargetOverride;
  target.load_mode = *report::parse_load_mode(load.at("load_mode").get<std::string>());
  const json s = load.value("stream", json::object());
  sq::testing::GeneratedStreamOptions o;
  o.batches = s.value("batches", 1);
  o.rows_per_batch = s.value("rows", 10);
  o.id_offset = s.value("id_offset", 0);
  if (s.contains("fail_after")) o.fail_after = s["fail_after"].get<std::int64_t>();
  if (s.contains("wrong_schema_at")) o.wrong_schema_at = s["wrong_schema_at"].get<std::int64_t>();
  o.decimal = s.value("decimal", false);
  quorvel::support::CancellationToken token;
  if (s.contains("cancel_at")) {
    o.cancel_at = s["cancel_at"].get<std::int64_t>();
    o.cancel_token = token;
  }
  o.stream_cancelled = std::make_shared<std::atomic<bool>>(false);
  // A cancel from another thread after a delay, as a signal check would send it.
  auto after = [&](const char* key, auto stop_call) {
    if (!load.contains(key)) return std::jthread();
    return std::jthread([stop_call, ms = load[key].get<int>()](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
      if (!stop.stop_requested()) stop_call();
    });
  };
  std::jthread canceller = after("cancel_after_ms", [token] { token.cancel(); });
  std::jthread aborter = after("abort_after_ms", [token] { token.abort(); });
  sq::MssqlWriterSettings settings;
  settings.requested_backend = backend(load.value("backend", "token"));
  std::shared_ptr<arrow::Schema> schema = o.decimal ? sq::testing::decimal_schema() : sq::testing::generated_schema();
  sq::RecordBatchStreamPtr stream;
  if (s.contains("ipc")) {
    auto [ipc_schema, batches] = read_ipc(s["ipc"].get<std::string>());
    schema = std::move(ipc_schema);
    stream = sq::testing::memory_stream(std::move(batches));
  } else {
    stream = sq::testing::generated_stream(o);
  }
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await sq::write_batch_stream_to_mssql(std::move(schema), std::move(target), policies(load), settings,
                                                         std::move(stream),
                                                         validation_mode(load.value("validation", "validate_if_possible")), token);
  if (result) {
    out = {{"ok", report::write_report_to_json(*result)}};
  } else {
    out = {{"error", error_json(result.error())}};
  }
  out["stream_cancelled"] = o.stream_cancelled->load();
  out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  json script = json::parse(std::cin);
  const auto& loads = script.at("loads");
  auto recorder = std::make_shared<Recorder>();
  if (script.value("telemetry", false)) {
    obs::install_global_subscriber(recorder, *obs::Filter::parse("quorvel=info,arrow_varnix=info"));
  }
  std::vector<json> results(loads.size());
  asio::io_context io;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    asio::co_spawn(io, run_load(loads[i], results[i]), asio::detached);
  }
  io.run();
  if (script.value("telemetry", false)) results.push_back({{"events", recorder->events()}});
  std::cout << json(results).dump() << std::endl;
  return 0;
}
