// Fuzzes whole scans over damaged files: each input is one Parquet data file and one deletion-vector
// file of a small Delta table, scanned to the end on both readers (with and without a predicate that
// makes the native reader skip row groups by their statistics). Any outcome but rows or an error is
// a finding: a crash, a sanitizer report, or a hang (libFuzzer's -timeout bounds each input).
//
// Input: byte 0 = flags (bit 0: the file has the deletion vector; bit 1: predicate x > 2; bits 2-3:
// batch size; bits 5-7: the vector's cardinality), bytes 1-2 = the deletion-vector file's length
// (little-endian), then that many bytes of it, then the Parquet file.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "query_engine/execution/delta_scan.hpp"
#include "table_formats/delta/kernel/expression.hpp"
#include "table_formats/delta/kernel/scan.hpp"
#include "table_formats/delta/kernel/snapshot.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace dk = quorvel::delta::kernel;
namespace qe = quorvel::query_engine;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema =
    R"({\"type\":\"struct\",\"fields\":[)"
    R"({\"name\":\"x\",\"type\":\"integer\",\"nullable\":true,\"metadata\":{}},)"
    R"({\"name\":\"y\",\"type\":\"string\",\"nullable\":true,\"metadata\":{}},)"
    R"({\"name\":\"s\",\"type\":{\"type\":\"struct\",\"fields\":[{\"name\":\"a\",\"type\":\"long\",\"nullable\":true,\"metadata\":{}}]},\"nullable\":true,\"metadata\":{}},)"
    R"({\"name\":\"l\",\"type\":{\"type\":\"array\",\"elementType\":\"integer\",\"containsNull\":true},\"nullable\":true,\"metadata\":{}}]})";

struct Harness {
  fs::path dir = fs::temp_directory_path() / ("qv-fuzz-scan-" + std::to_string(::getpid()));
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::thread_pool blocking{2};
  std::vector<std::thread> threads;

  Harness() {
    fs::remove_all(dir);
    fs::create_directories(dir / "_delta_log");
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    dk::ensure_compute();
  }
  ~Harness() {
    work.reset();
    for (auto& t : threads) t.join();
    blocking.join();
    fs::remove_all(dir);
  }
};

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void scan(Harness& h, qe::ReaderBackend backend, bool with_predicate, std::uint64_t batch_size) {
  auto root = dk::parse_table_location(h.dir.string());
  if (!root) return;
  auto engine = dk::Engine::create(*root);
  if (!engine) return;
  auto snapshot = dk::Snapshot::load(*engine, std::nullopt);
  if (!snapshot) return;
  dk::ScanBuilder builder(*snapshot);
  if (with_predicate) builder.with_predicate(dk::greater_than(dk::column("x"), dk::literal(std::make_shared<arrow::Int32Scalar>(2))));
  auto built = builder.build();
  if (!built) return;
  qe::ScanIdentity id{"fuzz", h.dir.string(), (*snapshot)->version()};
  auto plan = qe::partition_file_tasks(id, **built, 1);
  if (!plan) return;
  qe::DeltaProviderScanExecutionOptions options;
  options.reader_backend = backend;
  options.max_concurrent_file_reads_per_scan = 3;
  const bool exact = with_predicate && backend == qe::ReaderBackend::NativeAsync;
  qe::DeltaScanSpec spec{id, {}, qe::DeltaScanSpec::handles_of(**built), exact, std::move(*plan), options, {}};
  auto execution = qe::DeltaScanExecution::create(std::move(spec), {h.io.get_executor(), h.blocking.get_executor()});
  if (!execution) return;
  for (std::uint64_t p = 0; p < (*execution)->partition_count(); ++p) {
    auto stream = (*execution)->execute(p, batch_size);
    if (!stream) continue;
    while (true) {
      auto item = (*stream)->next();
      if (!item || !*item) break;
      if (!(*item)->ValidateFull().ok()) __builtin_trap();  // a batch the scan hands on must be sound
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t dv_size = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const std::uint8_t* dv = data + 3;
  const std::uint8_t* parquet = dv + dv_size;
  const std::size_t parquet_size = size - 3 - dv_size;
  write(h.dir / "part-0.parquet", parquet, parquet_size);
  write(h.dir / "dv.bin", dv, dv_size);

  std::string add = R"({"add":{"path":"part-0.parquet","partitionValues":{},"size":)" + std::to_string(parquet_size) +
                    R"(,"modificationTime":0,"dataChange":true,"stats":"{\"numRecords\":6}")";
  if (flags & 1) {
    add += R"(,"deletionVector":{"storageType":"p","pathOrInlineDv":")" + (h.dir / "dv.bin").string() +
           R"(","offset":1,"sizeInBytes":)" + std::to_string(dv_size >= 9 ? dv_size - 9 : 0) +
           R"(,"cardinality":)" + std::to_string(flags >> 5) + "}";
  }
  add += "}}";
  std::ofstream log(h.dir / "_delta_log" / "00000000000000000000.json", std::ios::trunc);
  log << R"({"protocol":{"minReaderVersion":3,"minWriterVersion":7,"readerFeatures":["deletionVectors"],"writerFeatures":["deletionVectors"]}})"
      << "\n"
      << R"({"metaData":{"id":"t","format":{"provider":"parquet","options":{}},"schemaString":")" << kSchema
      << R"(","partitionColumns":[],"configuration":{},"createdTime":0}})" << "\n"
      << add << "\n";
  log.close();

  static constexpr std::uint64_t kBatchSizes[] = {1, 2, 5, 1024};
  const std::uint64_t batch_size = kBatchSizes[(flags >> 2) & 3];
  const bool with_predicate = flags & 2;
  scan(h, qe::ReaderBackend::NativeAsync, with_predicate, batch_size);
  scan(h, qe::ReaderBackend::OfficialKernel, with_predicate, batch_size);
  return 0;
}
