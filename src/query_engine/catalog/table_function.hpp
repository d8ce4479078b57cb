#pragma once
// The Delta scan table function of a session's engine. Each registered source is a view
//   CREATE VIEW "<name>" AS SELECT * FROM __quorvel_delta_scan(<provider id>)
// so SQL names the source like a table; binding the call finds the provider in the session's
// ProviderRegistry and answers with its schema and row estimate. The scan itself (global/local
// init, the scan callback, filter pushdown) lives in scan_function.hpp.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_wrapper.hpp>
#include <duckdb/function/table/arrow/arrow_duck_schema.hpp>
#include <duckdb/function/table_function.hpp>

#include "query_engine/catalog/provider.hpp"

namespace quorvel::query_engine {

inline constexpr std::string_view kDeltaScanFunctionName = "__quorvel_delta_scan";

// The providers of one engine, by id and by registered name (ASCII case folded).
class ProviderRegistry final : public duckdb::TableFunctionInfo {
 public:
  // `batch_size`: the engine's batch size, the rows per batch its scans read.
  explicit ProviderRegistry(std::uint64_t batch_size = STANDARD_VECTOR_SIZE) : batch_size_(batch_size) {}
  std::uint64_t batch_size() const { return batch_size_; }
  std::uint64_t add(const std::string& name, std::shared_ptr<const DeltaTableProvider> provider);
  void remove(std::uint64_t id);
  std::shared_ptr<const DeltaTableProvider> find(std::uint64_t id) const;
  std::optional<std::uint64_t> id_of(std::string_view name) const;
  std::size_t size() const;

 private:
  const std::uint64_t batch_size_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<const DeltaTableProvider>>> by_id_;
};

// What binding one call of the function yields; the scan callbacks read it.
struct DeltaScanBindData final : public duckdb::TableFunctionData {
  std::shared_ptr<const DeltaTableProvider> provider;
  // The provider's Arrow schema in DuckDB's form: column types and Arrow-to-DuckDB converters.
  std::shared_ptr<duckdb::ArrowSchemaWrapper> arrow_schema;
  std::shared_ptr<duckdb::ArrowTableSchema> arrow_table;
  std::uint64_t batch_size = STANDARD_VECTOR_SIZE;  // the engine's, rows per batch read by the scan

  duckdb::unique_ptr<duckdb::FunctionData> Copy() const override;
  bool Equals(const duckdb::FunctionData& other) const override;
};

// The table function bound to a registry (projection and filter pushdown on).
duckdb::TableFunction make_delta_scan_function(std::shared_ptr<ProviderRegistry> registry);

}  // namespace quorvel::query_engine
