// One generated 8-column Arrow stream through the output sink into a server in sink mode.
// Usage: bench_sink PORT ROWS BACKEND(token|direct_raw|direct_framed) PACKET
// Prints {"seconds": s, "rows": n, "peak_rss_kb": k}.
#include <sys/resource.h>

#include <chrono>
#include <format>
#include <future>
#include <iostream>

#include <arrow/api.h>
#include <asio.hpp>

#include "../common/bench_rows.hpp"
#include "sql_server/execution/sink/sink.hpp"

namespace sq = quorvel::sql_server;
namespace report = quorvel::report;

namespace {

using quorvel::bench::bench_schema;

std::shared_ptr<arrow::RecordBatch> make_batch(std::int64_t first, std::int64_t rows) {
  return quorvel::bench::make_bench_batch(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(rows));
}

// Generates the next batch on another thread while the sink writes the current one, as an engine's
// stream produces ahead: at most two batches exist at a time.
class BenchStream final : public sq::RecordBatchStream {
 public:
  BenchStream(std::int64_t rows, std::int64_t batch) : rows_(rows), batch_(batch) { launch(); }
  asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, report::CoreError>> next() override {
    if (!pending_.valid()) co_return nullptr;
    auto b = pending_.get();
    launch();
    co_return b;
  }

 private:
  void launch() {
    if (next_ >= rows_) return;
    const auto first = next_, n = std::min(batch_, rows_ - next_);
    next_ += n;
    pending_ = std::async(std::launch::async, [first, n] { return make_batch(first, n); });
  }
  std::int64_t rows_, batch_, next_ = 0;
  std::future<std::shared_ptr<arrow::RecordBatch>> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench_sink PORT ROWS BACKEND PACKET\n";
    return 2;
  }
  const std::string port = argv[1];
  const std::int64_t rows = std::stoll(argv[2]);
  const std::string backend = argv[3];
  report::ResolvedOutputTarget target;
  target.output_name = "bench";
  target.target_table = {"dbo", "bench_sink"};
  target.connection.connection_string =
      std::format("server=tcp:127.0.0.1,{};user id=sa;password=Passw0rd!;database=master;packet size={}", port, argv[4]);
  target.load_mode = report::LoadMode::CreateAndLoad;
  quorvel::arrow_mssql::SchemaPolicyOptions policies;
  policies.string_policy = quorvel::arrow_mssql::StringPolicy::nvarchar(20);
  sq::MssqlWriterSettings settings;
  using B = quorvel::arrow_mssql::WriteBackend;
  settings.requested_backend = backend == "token" ? B::BaselineTokenRow : backend == "direct_framed" ? B::DirectFramedBulk : B::DirectRawBulk;

  if (backend == "generate_only") {  // the generator's own cost, for reading the figures
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < rows; i += 65536) (void)make_batch(i, std::min<std::int64_t>(65536, rows - i));
    std::cout << std::format(R"({{"seconds": {}}})", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()) << "\n";
    return 0;
  }
  asio::io_context io;
  std::optional<std::expected<report::MssqlWriteReport, report::CoreError>> result;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Validation off: a sink-mode server counts rows but stores none.
    result = co_await sq::write_batch_stream_to_mssql(bench_schema(), std::move(target), policies, settings,
                                                      std::make_unique<BenchStream>(rows, 65536),
                                                      sq::TargetValidationMode::Disabled);
  }, asio::detached);
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result || !*result) {
    std::cerr << (result ? result->error().display() : "no result") << "\n";
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << std::format(R"({{"seconds": {}, "rows": {}, "peak_rss_kb": {}}})", seconds, rows, usage.ru_maxrss) << "\n";
  return 0;
}
