// delta-scan PATH [--version N] [--backend native|kernel] [--partitions N] [--batch-size N]
//            [--columns a,b] [--consumers N] [--option KEY=VALUE]... [--arrow FILE]
// Scans a Delta table through the scan execution (every partition, drained by --consumers threads)
// and writes the rows as an Arrow IPC file (without --arrow they are counted and dropped); prints one JSON object: the row count and the scan
// metrics, or {"error", "kind", "phase"} with exit status 1.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "query_engine/execution/delta_scan.hpp"
#include "report/source_scan.hpp"
#include "support/peak_memory.hpp"
#include "table_formats/delta/kernel/scan.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"

namespace dk = quorvel::delta::kernel;
namespace qe = quorvel::query_engine;

namespace {

// Writes to stderr so that stdout carries nothing but JSON. The returned 2 is the exit status for
// bad arguments, distinct from the 1 of a failed scan.
int usage() {
  std::cerr << "usage: delta-scan PATH [--version N] [--backend native|kernel] [--partitions N] [--batch-size N]\n"
               "                  [--columns a,b] [--consumers N] [--threads N] [--option KEY=VALUE]... [--arrow FILE]\n";
  return 2;
}

// Returns the exit status, so callers can report and leave in one statement. It must run at most
// once per process to keep the output a single JSON object.
int fail(std::string_view kind, std::string_view phase, const std::string& message) {
  std::cout << nlohmann::json{{"error", message}, {"kind", kind}, {"phase", phase}}.dump() << "\n";
  return 1;
}
int fail(const quorvel::report::CoreError& e) { return fail(e.kind(), e.phase(), e.display()); }

// Returns false for a missing '=' or an unknown key. A value that is no number makes std::stoull
// throw instead, and the try block in main turns that into the usage text as well.
bool set_option(qe::DeltaProviderScanExecutionOptions& o, const std::string& kv) {
  auto eq = kv.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = kv.substr(0, eq);
  const std::uint64_t value = std::stoull(kv.substr(eq + 1));
  if (key == "max_concurrent_file_reads_per_scan") o.max_concurrent_file_reads_per_scan = value;
  else if (key == "max_concurrent_file_reads_per_partition") o.max_concurrent_file_reads_per_partition = value;
  else if (key == "output_buffer_capacity_per_partition") o.output_buffer_capacity_per_partition = value;
  else if (key == "native_async_prefetch_file_count_per_partition") o.native_async_prefetch_file_count_per_partition = value;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, arrow_path;
  std::optional<std::uint64_t> version;
  std::uint64_t partitions = 4, batch_size = 65536, consumers = 2, io_threads_count = 4;
  std::optional<std::vector<std::string>> columns;
  qe::DeltaProviderScanExecutionOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it takes. At the end of the arguments it yields an empty string,
    // which std::stoull rejects by throwing, so a trailing --version ends in usage.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    try {
      if (a == "--version") version = std::stoull(value());
      else if (a == "--backend") {
        auto b = value();
        if (b == "native") options.reader_backend = qe::ReaderBackend::NativeAsync;
        else if (b == "kernel") options.reader_backend = qe::ReaderBackend::OfficialKernel;
        else return usage();
      } else if (a == "--partitions") partitions = std::stoull(value());
      else if (a == "--batch-size") batch_size = std::stoull(value());
      else if (a == "--consumers") consumers = std::max<std::uint64_t>(1, std::stoull(value()));
      else if (a == "--threads") io_threads_count = std::max<std::uint64_t>(1, std::stoull(value()));
      else if (a == "--arrow") arrow_path = value();
      else if (a == "--columns") {
        // Splits at commas and keeps inner empty names: "a,,b" gives three entries, while the
        // trailing comma in "a," adds none. A repeated --columns replaces the earlier list.
        std::vector<std::string> names;
        std::stringstream ss(value());
        for (std::string n; std::getline(ss, n, ',');) names.push_back(n);
        columns = names;
      } else if (a == "--option") {
        if (!set_option(options, value())) return usage();
      } else if (a == "--help") {
        // The status 2 from usage is dropped, because asking for help is a success.
        usage();
        return 0;
      } else if (path.empty() && !a.starts_with("--")) path = a;
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (path.empty()) return usage();

  // From here each step needs the result of the one before: location, engine, snapshot, scan, then
  // the file plan. All of them run before any thread is started, so a failure can simply return.
  auto root = dk::parse_table_location(path);
  if (!root) return fail("delta_snapshot_load", "delta_source_loading", root.error().message);
  auto engine = dk::Engine::create(*root);
  if (!engine) return fail("delta_snapshot_load", "delta_source_loading", engine.error().message);
  auto snapshot = dk::Snapshot::load(*engine, version);
  if (!snapshot) return fail("delta_snapshot_load", "delta_source_loading", snapshot.error().message);
  dk::ScanBuilder builder(*snapshot);
  if (columns) builder.with_columns(*columns);
  auto scan = builder.build();
  if (!scan) return fail("delta_scan_construction", "delta_scan_planning", scan.error().message);

  // Takes the version from the loaded snapshot, so the number is known even when --version was not
  // given.
  qe::ScanIdentity id{"scan", path, (*snapshot)->version()};
  auto plan = qe::partition_file_tasks(id, **scan, partitions);
  if (!plan) return fail(plan.error());

  asio::io_context io;
  // Without this guard run() would return as soon as no work was queued, and the I/O threads would
  // end before the scan posts anything.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  for (std::uint64_t i = 0; i < io_threads_count; ++i) io_threads.emplace_back([&] { io.run(); });
  asio::thread_pool blocking(io_threads_count);
  int status = 0;
  nlohmann::json out;
  {
    // The plan is moved into the spec and must not be used afterwards. The enclosing block
    // destroys the execution before the executors it uses are shut down below.
    qe::DeltaScanSpec spec{id, {}, qe::DeltaScanSpec::handles_of(**scan), false, std::move(*plan), options, {}};
    auto execution = qe::DeltaScanExecution::create(std::move(spec), {io.get_executor(), blocking.get_executor()});
    if (!execution) return fail(execution.error());
    auto& exec = **execution;
    const std::uint64_t n = exec.partition_count();
    // One slot per partition, sized before the threads start. A slot is written only by the thread
    // that claimed its partition, so neither vector needs a lock.
    std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> batches(n);
    std::vector<std::optional<quorvel::report::CoreError>> errors(n);
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> rows_seen{0};
    std::vector<std::thread> pullers;
    for (std::uint64_t c = 0; c < consumers; ++c) {
      pullers.emplace_back([&] {
        // fetch_add hands each index to one thread. With 4 partitions and 2 consumers the indexes
        // 0 to 3 are drained once, and the draws of 4 and 5 end the two loops.
        for (std::uint64_t p; (p = next.fetch_add(1)) < n;) {
          auto stream = exec.execute(p, batch_size);
          if (!stream) {
            // The engine's execution errors are Config errors to this tool.
            const auto& e = stream.error();
            errors[p] = e.core_error() ? *e.core_error() : quorvel::report::CoreError(quorvel::report::CoreError::Config{e.display()});
            // Goes on with the next partition, so one failure does not stop the others from being
            // drained.
            continue;
          }
          while (true) {
            auto item = (*stream)->next();
            if (!item) {
              errors[p] = std::move(item.error());
              break;
            }
            // A result without a batch marks the end of the stream, unlike the error case above.
            if (!*item) break;
            // Must come before the move below, which leaves the pointer empty.
            rows_seen += static_cast<std::uint64_t>((*item)->num_rows());
            if (!arrow_path.empty()) batches[p].push_back(std::move(*item));
          }
        }
      });
    }
    // After the joins the slots can be read without synchronization.
    for (auto& t : pullers) t.join();
    // Reports just the failure with the lowest partition number, whichever thread hit it first.
    for (auto& e : errors) {
      if (e) {
        status = fail(*e);
        break;
      }
    }
    const std::uint64_t rows = rows_seen.load();
    if (status == 0 && !arrow_path.empty()) {
      auto file = arrow::io::FileOutputStream::Open(arrow_path);
      // A failed open is passed on as the writer's status, so both failures reach the single check
      // at the end.
      auto writer = file.ok() ? arrow::ipc::MakeFileWriter(*file, exec.output_schema()) : file.status();
      arrow::Status st = writer.ok() ? arrow::Status::OK() : writer.status();
      // Writes in partition order and, within a partition, in arrival order, so thread timing does
      // not change the order of the rows.
      for (auto& part : batches) {
        for (auto& b : part) {
          // After the first error the remaining batches are skipped and st keeps that error.
          if (st.ok()) st = (*writer)->WriteRecordBatch(*b);
        }
      }
      // Close writes the footer, without which the IPC file cannot be opened.
      if (st.ok()) st = (*writer)->Close();
      if (!st.ok()) status = fail("arrow_ipc", "output", st.ToString());
    }
    if (status == 0) {
      // Built inside the block because the metrics belong to the execution, but printed only after
      // shutdown.
      out = {{"rows", rows},
             {"partitions", n},
             {"row_groups_read", exec.metrics()->row_groups_read.get()},
             {"row_groups_skipped", exec.metrics()->row_groups_skipped.get()},
             {"peak_rss_kb", quorvel::support::peak_resident_kib().value_or(0)},
             {"metrics", quorvel::report::source_scan_stats_to_json(exec.metrics()->snapshot())}};
    }
  }
  // Has to precede the joins: while the guard exists run() does not return, and join would wait
  // forever.
  work.reset();
  for (auto& t : io_threads) t.join();
  blocking.join();
  if (status == 0) std::cout << out.dump() << "\n";
  return status;
}
