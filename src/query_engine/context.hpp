#pragma once
// A session's SQL engine: one in-memory DuckDB database, locked down at creation, holding the
// catalog its sources and derived tables are registered in. Every call opens its own Connection, so
// calls on one session may run side by side.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query_engine/catalog/engine_catalog.hpp"
#include "query_engine/engine_memory.hpp"

namespace duckdb {
class DuckDB;
class Connection;
class ErrorData;
}  // namespace duckdb

namespace quorvel::query_engine {

class ProviderRegistry;
struct ScanRuntime;

// Ends a connection of connect(). When no such connection of any session is left, the engine's
// allocator gives back the pages its calls freed (release_unused_engine_memory()).
struct EngineConnectionEnd {
  void operator()(duckdb::Connection* connection) const noexcept;
};
using EngineConnection = std::unique_ptr<duckdb::Connection, EngineConnectionEnd>;

// The engine settings a session controls; absent keeps the engine's own default.
struct EngineConfig {
  std::optional<std::uint64_t> target_partitions;  // scan partitions; DuckDB's threads: at most the CPUs
  std::optional<std::uint64_t> output_batch_size;  // rows per Arrow batch leaving the engine
  std::optional<std::uint64_t> memory_limit_bytes; // DuckDB's memory_limit; none: default_engine_memory_limit()
  // Threads the caller starts once the engine is made (under RLIMIT_AS they are kept room for).
  std::size_t threads_after_engine = 0;
};

// An engine error that says its memory limit or its spill space ran out, in this system's words
// (what ran out, where it spills and how much room is left there, what changes them); `engine` is
// what the engine said, its first line without its advice on settings a session cannot change.
struct EngineResourceFailure {
  std::string message;
  std::string engine;
};

// The log target of the engine's own events.
inline constexpr std::string_view kEngineTarget = "quorvel::query_engine";

// DuckDB's chunk size: the batch size when the session sets none.
inline constexpr std::uint64_t kEngineDefaultOutputBatchSize = 2048;

class EngineContext final : public EngineCatalog {
 public:
  // Creates the database with its memory limit (DEBUG event "engine.memory_limit": bytes, source,
  // threads) and a temporary directory of its own where it spills past the limit: a random path
  // under the system's temporary directory, made private (0700) when the engine first spills and
  // removed when the context ends; with no temporary directory it runs without spilling (DEBUG
  // event "engine.spill_disabled"). Under RLIMIT_AS it runs fewer threads where all would not fit,
  // and is refused, naming the limit, where one would not. Then external access (all but that
  // directory), extension install/load and community extensions off, registers the Delta scan
  // function, and locks the configuration. The error is DuckDB's text or the refusal.
  static std::expected<std::shared_ptr<EngineContext>, std::string> create(const EngineConfig& config);
  ~EngineContext() override;
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  duckdb::DuckDB& database() const { return *database_; }
  EngineConnection connect() const;

  // `error` when it is a failure of the engine's memory or spill space; none otherwise.
  std::optional<EngineResourceFailure> resource_failure(const duckdb::ErrorData& error) const;
  // The text of an engine error for a caller that keeps text only: a resource failure in this
  // system's words followed by the engine's, any other as the engine gave it.
  std::string error_text(const duckdb::ErrorData& error) const;

  // The scans' target partitions: the session's, or the engine's thread count.
  std::uint64_t target_partitions() const;
  std::uint64_t output_batch_size() const { return config_.output_batch_size.value_or(kEngineDefaultOutputBatchSize); }
  const EngineConfig& config() const { return config_; }
  // The spill directory; it exists only once the engine spilled. Empty: spilling is off.
  const std::filesystem::path& temp_directory() const { return temp_directory_; }
  const MemoryBound& memory_limit() const { return memory_limit_; }
  const std::shared_ptr<ProviderRegistry>& providers() const { return providers_; }

  // The executors this database's scans run on from now on, until the context ends (then scans of
  // a connection that outlives it fall back to the process-wide default).
  void attach_scan_runtime(const ScanRuntime& runtime);

  // EngineCatalog: tables and views of the default database and schema.
  std::optional<std::string> default_catalog_name() const override;
  std::optional<std::string> default_schema_name() const override;
  std::vector<std::string> table_names(const std::string& catalog, const std::string& schema) const override;
  std::expected<void, std::string> register_table(const std::string& name,
                                                  std::shared_ptr<const DeltaTableProvider> provider) override;
  void deregister_table(const std::string& name) override;
  std::shared_ptr<const DeltaTableProvider> find_provider(const std::string& name) const override;

 private:
  EngineContext() = default;

  EngineConfig config_;
  std::filesystem::path temp_directory_;
  MemoryBound memory_limit_;
  std::unique_ptr<duckdb::DuckDB> database_;
  std::shared_ptr<ProviderRegistry> providers_;
  bool runtime_attached_ = false;
};

// A SQL identifier in double quotes, inner quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace quorvel::query_engine
