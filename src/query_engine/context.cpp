#include "query_engine/context.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <format>
#include <random>
#include <thread>

#include <duckdb.hpp>
#include <duckdb/catalog/catalog.hpp>
#include <duckdb/common/local_file_system.hpp>
#include <duckdb/common/virtual_file_system.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/parallel/task_scheduler.hpp>
#include <duckdb/parser/parsed_data/create_table_function_info.hpp>

#include "observability/log.hpp"
#include "query_engine/catalog/table_function.hpp"
#include "query_engine/engine_memory.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "query_engine/planning/partition_target.hpp"
#include "support/owning_process.hpp"
#include "support/resource_limits.hpp"

namespace quorvel::query_engine {
namespace {

std::expected<duckdb::unique_ptr<duckdb::QueryResult>, std::string> run(duckdb::Connection& connection,
                                                                         const std::string& sql) {
  auto result = connection.Query(sql);
  if (result->HasError()) return std::unexpected(result->GetError());
  return result;
}

// The first column of every row; empty when the query failed.
std::vector<duckdb::Value> first_column(duckdb::QueryResult& result) {
  std::vector<duckdb::Value> values;
  if (result.HasError()) return values;
  while (auto chunk = result.Fetch()) {
    for (duckdb::idx_t row = 0; row < chunk->size(); ++row) values.push_back(chunk->GetValue(0, row));
  }
  return values;
}

std::optional<std::string> single_text(duckdb::DuckDB& database, const std::string& sql) {
  duckdb::Connection connection(database);
  auto values = first_column(*connection.Query(sql));
  if (values.empty() || values.front().IsNull()) return std::nullopt;
  return values.front().ToString();
}

// Where the engine spills: a path under the system's temporary directory, made only when the engine
// first spills, so a process that never does leaves nothing there whatever way it ends. The name
// is random (128 bits), so no one else can make it first.
std::expected<std::filesystem::path, std::string> private_spill_path() {
  std::error_code error;
  const auto parent = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected("no temporary directory: " + error.message());
  std::random_device random;
  std::string name = "quorvel-engine-";
  for (int i = 0; i < 4; ++i) name += std::format("{:08x}", random());
  return parent / name;
}

// The file system of a session's engine: the local one, but the spill directory is made private
// (mode 0700: the spilled rows are the user's data; DuckDB makes it 0755), and counts as there only
// when it is a directory of this user that no one else may enter.
class SpillFileSystem final : public duckdb::LocalFileSystem {
 public:
  explicit SpillFileSystem(std::string spill) : spill_(std::move(spill)) {}

  bool DirectoryExists(const std::string& directory, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    if (!is_spill(directory)) return LocalFileSystem::DirectoryExists(directory, opener);
    struct stat st{};
    return ::lstat(spill_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
  }
  void CreateDirectory(const std::string& directory, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    if (!is_spill(directory)) return LocalFileSystem::CreateDirectory(directory, opener);
    make_spill();
  }
  bool CreateDirectoryExtended(const std::string& directory, const duckdb::CreateDirectoryOptions& options,
                               duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    if (!is_spill(directory)) return LocalFileSystem::CreateDirectoryExtended(directory, options, opener);
    make_spill();
    return true;
  }
  std::string GetName() const override { return "SpillFileSystem"; }

 private:
  bool is_spill(const std::string& directory) const {
    auto path = std::string_view(directory);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path == spill_;
  }
  void make_spill() const {
    if (::mkdir(spill_.c_str(), 0700) != 0) {
      throw duckdb::IOException("Failed to create directory \"%s\": %s", spill_, std::strerror(errno));
    }
  }

  std::string spill_;
};

// `text` between two `mark`s, each `mark` inside it doubled.
std::string enclosed(std::string_view text, char mark) {
  std::string out(1, mark);
  for (const char c : text) {
    if (c == mark) out += mark;
    out += c;
  }
  out += mark;
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) { return enclosed(name, '"'); }

std::expected<std::shared_ptr<EngineContext>, std::string> EngineContext::create(const EngineConfig& config) {
  // A forked child's copy is never ended: DuckDB's end would wait for threads only the parent has,
  // and the spill directory is the parent's.
  auto context = support::shared_in_this_process(new EngineContext());
  context->config_ = config;
  context->providers_ = std::make_shared<ProviderRegistry>(context->output_batch_size());
  // Most loads never spill: a process with no temporary directory runs without, and only a query
  // that would spill fails.
  if (auto temp = private_spill_path()) {
    context->temp_directory_ = std::move(*temp);
  } else {
    static constinit observability::Callsite site{kEngineTarget, observability::Level::Debug, "engine.spill_disabled"};
    if (site.enabled()) {
      const observability::Field fields[] = {{"reason", temp.error()}};
      site.emit(fields);
    }
  }
  try {
    // target_partitions sizes the scans' partitions (ScanRuntime); the engine's threads that run
    // them stay within the CPUs this process may use, whatever it says.
    const auto cpus = std::max<std::uint64_t>(1, probe_system_resources().available_parallelism.value_or(
                                                     std::max(1u, std::thread::hardware_concurrency())));
    auto threads = std::min(config.target_partitions.value_or(cpus), cpus);
    // Under RLIMIT_AS fewer threads where all would not fit, and the engine's memory within what is left.
    std::optional<std::uint64_t> engine_space;
    if (const auto space = support::limited_address_space()) {
      auto fit = fit_engine_in_address_space(space->free_bytes(), support::thread_cost(),
                                             kCallThreads + config.threads_after_engine, threads);
      if (!fit) return std::unexpected(address_space_refusal(*space, fit.error()));
      threads = fit->threads;
      engine_space = fit->engine_bytes;
    }
    const auto limit = config.memory_limit_bytes ? MemoryBound{*config.memory_limit_bytes, "the session's setting"}
                                                 : default_engine_memory_limit(engine_space);
    context->memory_limit_ = limit;
    static constinit observability::Callsite limit_site{kEngineTarget, observability::Level::Debug, "engine.memory_limit"};
    if (limit_site.enabled()) {
      const observability::Field fields[] = {
          {"message", "engine.memory_limit"}, {"bytes", limit.bytes}, {"source", limit.source}, {"threads", threads}};
      limit_site.emit(fields);
    }
    duckdb::DBConfig db_config;
    // Caches, sorts, joins and aggregates spill past the limit instead of growing without bound.
    db_config.SetOptionByName("memory_limit", duckdb::Value(std::format("{}KiB", std::max<std::uint64_t>(1, limit.bytes >> 10))));
    if (!context->temp_directory_.empty()) {
      db_config.file_system = duckdb::make_uniq<duckdb::VirtualFileSystem>(
          duckdb::make_uniq<SpillFileSystem>(context->temp_directory_.string()));
    }
    // An empty directory turns spilling off.
    db_config.SetOptionByName("temp_directory", duckdb::Value(context->temp_directory_.string()));
    // Derived SQL must not reach files, the network or extensions: the engine is locked down.
    db_config.SetOptionByName("autoinstall_known_extensions", duckdb::Value::BOOLEAN(false));
    db_config.SetOptionByName("autoload_known_extensions", duckdb::Value::BOOLEAN(false));
    db_config.SetOptionByName("allow_community_extensions", duckdb::Value::BOOLEAN(false));
    db_config.SetOptionByName("threads", duckdb::Value::BIGINT(static_cast<std::int64_t>(threads)));
    // DuckDB's I/O pool (64 threads by default) serves remote files and exports, which the locked
    // down engine never does; without it a task it would get runs on the thread that asks. A Session
    // then runs about 50 threads, not 115, and every thread ended leaves the C allocator an arena.
    db_config.SetOptionByName("async_threads", duckdb::Value::BIGINT(0));
    context->database_ = std::make_unique<duckdb::DuckDB>(nullptr, &db_config);
    // DuckDB stops starting its threads at the first that cannot be started, and goes on with fewer.
    const auto running = duckdb::TaskScheduler::GetScheduler(*context->database_->instance).NumberOfThreads();
    if (running < threads) {
      return std::unexpected(std::format("only {} of its {} threads could be started", running, threads));
    }

    duckdb::Connection connection(*context->database_);
    // The spill directory is the one path left open: DuckDB checks its own temporary files against
    // the allowed directories too. Set while external access is still on (it cannot be after).
    if (!context->temp_directory_.empty()) {
      const auto allowed = "SET allowed_directories = [" + enclosed(context->temp_directory_.string() + "/", '\'') + "]";
      if (auto set = run(connection, allowed); !set) return std::unexpected(set.error());
    }
    if (auto off = run(connection, "SET enable_external_access = false"); !off) return std::unexpected(off.error());
    auto& client = *connection.context;
    duckdb::CreateTableFunctionInfo info(make_delta_scan_function(context->providers_));
    client.RunFunctionInTransaction([&] { duckdb::Catalog::GetSystemCatalog(client).CreateTableFunction(client, info); });
    if (auto locked = run(connection, "SET lock_configuration = true"); !locked) return std::unexpected(locked.error());
  } catch (const std::exception& e) {
    return std::unexpected(duckdb::ErrorData(e).Message());
  }
  return context;
}

EngineContext::~EngineContext() {
  if (database_ && runtime_attached_) detach_scan_runtime(*database_->instance);
  database_.reset();  // DuckDB removes its temporary files as it shuts down
  std::error_code ignored;
  if (!temp_directory_.empty()) std::filesystem::remove_all(temp_directory_, ignored);
}

void EngineContext::attach_scan_runtime(const ScanRuntime& runtime) {
  query_engine::attach_scan_runtime(*database_->instance, runtime);
  runtime_attached_ = true;
}

namespace {
std::atomic<std::uint64_t> g_live_connections{0};
}  // namespace

void EngineConnectionEnd::operator()(duckdb::Connection* connection) const noexcept {
  delete connection;
  if (g_live_connections.fetch_sub(1, std::memory_order_acq_rel) == 1) release_unused_engine_memory();
}

EngineConnection EngineContext::connect() const {
  EngineConnection connection(new duckdb::Connection(*database_));
  g_live_connections.fetch_add(1, std::memory_order_acq_rel);
  return connection;
}

namespace {

// The engine's first line: what failed, without the settings it suggests.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The free space of the file system `path` is on (its nearest existing ancestor); none when unknown.
std::optional<std::pair<std::uint64_t, std::uint64_t>> free_and_total(std::filesystem::path path) {
  std::error_code error;
  while (!path.empty() && !std::filesystem::exists(path, error)) {
    if (path == path.parent_path()) return std::nullopt;
    path = path.parent_path();
  }
  struct statvfs st{};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{std::uint64_t{st.f_bavail} * st.f_frsize, std::uint64_t{st.f_blocks} * st.f_frsize};
}

constexpr std::string_view kFewerThreads =
    "fewer target_partitions (the threads of the engine) make a query hold less at once";

}  // namespace

std::optional<EngineResourceFailure> EngineContext::resource_failure(const duckdb::ErrorData& error) const {
  // No apostrophes in these words: the error layers above escape them once each.
  const auto& raw = error.RawMessage();
  const auto spill = temp_directory_.string();
  const bool out_of_memory = error.Type() == duckdb::ExceptionType::OUT_OF_MEMORY;
  const bool spill_full = !spill.empty() && ((out_of_memory && (raw.find("failed to offload") != std::string::npos ||
                                                                raw.find("max_temp_directory_size") != std::string::npos)) ||
                                             (raw.find(spill) != std::string::npos &&
                                              raw.find("No space left on device") != std::string::npos));
  const bool spill_unmade = !spill.empty() && error.Type() == duckdb::ExceptionType::IO &&
                            raw.find("Failed to create directory \"" + spill + "\"") != std::string::npos;
  if (!out_of_memory && !spill_full && !spill_unmade) return std::nullopt;
  const auto limit = std::format("{}, half of {}", support::size_text(memory_limit_.bytes), memory_limit_.source);
  const auto room = [&] {
    const auto figures = free_and_total(temp_directory_);
    if (!figures) return std::string("an unknown amount free");
    return std::format("{} free of {}", support::size_text(figures->first), support::size_text(figures->second));
  };
  std::string message;
  if (spill_full) {
    message = std::format("the engine ran out of spill space: its spill directory {} has {} (the memory limit of the "
                          "engine is {}); TMPDIR naming a file system with more free space, set before the Session is "
                          "made, gives it more room, and {}",
                          spill, room(), limit, kFewerThreads);
  } else if (spill_unmade) {
    message = std::format("the engine reached its memory limit ({}) and could not make its spill directory {}; TMPDIR "
                          "naming a writable directory, set before the Session is made, lets it spill, and {}",
                          limit, spill, kFewerThreads);
  } else if (raw.find("Failed to allocate") != std::string::npos) {
    message = std::format("the process ran out of memory for the engine below the memory limit of the engine ({}): "
                          "the system or the limits of the process (its cgroup, its RLIMIT_AS) gave no more; {}",
                          limit, kFewerThreads);
  } else if (spill.empty()) {
    message = std::format("the engine reached its memory limit ({}) and has no spill directory (no temporary directory "
                          "was found when the Session was made); TMPDIR naming a writable directory, set before the "
                          "Session is made, lets it spill, and {}",
                          limit, kFewerThreads);
  } else {
    message = std::format("the engine reached its memory limit ({}) in a part of the query that does not spill (its "
                          "spill directory {} has {}); the limit follows the memory that the machine, the cgroup of the "
                          "process and its RLIMIT_AS allow, and {}",
                          limit, spill, room(), kFewerThreads);
  }
  return EngineResourceFailure{std::move(message), first_line(error.Message())};
}

std::string EngineContext::error_text(const duckdb::ErrorData& error) const {
  if (auto failure = resource_failure(error)) return failure->message + " (the engine: " + failure->engine + ")";
  return error.Message();
}

std::uint64_t EngineContext::target_partitions() const {
  if (config_.target_partitions) return *config_.target_partitions;
  const auto threads = single_text(*database_, "SELECT CAST(current_setting('threads') AS BIGINT)");
  std::uint64_t count = 0;
  if (threads) std::from_chars(threads->data(), threads->data() + threads->size(), count);
  return count > 0 ? count : 1;
}

std::optional<std::string> EngineContext::default_catalog_name() const {
  return single_text(*database_, "SELECT current_database()");
}

std::optional<std::string> EngineContext::default_schema_name() const {
  return single_text(*database_, "SELECT current_schema()");
}

std::vector<std::string> EngineContext::table_names(const std::string& catalog, const std::string& schema) const {
  duckdb::Connection connection(*database_);
  auto result = connection.Query(
      "SELECT table_name FROM duckdb_tables() WHERE database_name = $1 AND schema_name = $2 "
      "UNION ALL SELECT view_name FROM duckdb_views() WHERE database_name = $1 AND schema_name = $2 AND NOT internal",
      duckdb::Value(catalog), duckdb::Value(schema));
  std::vector<std::string> names;
  for (const auto& value : first_column(*result)) names.push_back(value.ToString());
  return names;
}

std::expected<void, std::string> EngineContext::register_table(const std::string& name,
                                                               std::shared_ptr<const DeltaTableProvider> provider) {
  const auto id = providers_->add(name, std::move(provider));
  duckdb::Connection connection(*database_);
  const auto sql = "CREATE VIEW " + quote_identifier(name) + " AS SELECT * FROM " +
                   std::string(kDeltaScanFunctionName) + "(" + std::to_string(id) + ")";
  if (auto created = run(connection, sql); !created) {
    providers_->remove(id);
    return std::unexpected(created.error());
  }
  return {};
}

void EngineContext::deregister_table(const std::string& name) {
  duckdb::Connection connection(*database_);
  (void)run(connection, "DROP VIEW IF EXISTS " + quote_identifier(name));
  if (const auto id = providers_->id_of(name)) providers_->remove(*id);
}

std::shared_ptr<const DeltaTableProvider> EngineContext::find_provider(const std::string& name) const {
  const auto id = providers_->id_of(name);
  return id ? providers_->find(*id) : nullptr;
}

}  // namespace quorvel::query_engine
