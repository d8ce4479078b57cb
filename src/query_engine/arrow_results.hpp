#pragma once
// Query results as Arrow arrays of a fixed number of rows, in buffers of the data pool
// (support/data_memory/data_memory_pool.hpp).
//
// DuckDB's own Arrow format builds each array in buffers of the C allocator that it doubles with
// realloc as rows arrive: for a batch of 65,536 rows, blocks of megabytes made and freed on every
// DuckDB thread. Each such block freed moves glibc's thresholds up for the whole process, after
// which those blocks stay in the threads' heaps as free chunks: a process making a Session per load
// grew by 130 MiB over 15 loads. Here DuckDB's appender builds each chunk of at most 2,048 rows (small
// buffers, reused in place by the C allocator) and a batch's chunks are joined into one array in the
// data pool. The join copies the rows a second time; measured against building each batch whole
// (in buffers reserved for it, with glibc's thresholds pinned), a load was as fast.
#include <cstdint>

#include <duckdb/common/arrow/arrow_format.hpp>
#include <duckdb/common/arrow/arrow_wrapper.hpp>
#include <duckdb/main/retained_result_collection.hpp>

namespace quorvel::query_engine {

class PooledArrowFormat final : public duckdb::ResultFormatBase<PooledArrowFormat> {
 public:
  using T = duckdb::ArrowArrayWrapper;
  using GlobalState = duckdb::ArrowFormatGlobalState;
  static constexpr const char* NAME = "quorvel_arrow";

  explicit PooledArrowFormat(std::uint64_t batch_size);

  const char* Name() const override;
  duckdb::unique_ptr<duckdb::ResultFormatGlobalState> InitGlobal(const duckdb::ResultFormatContext& context) override;
  duckdb::unique_ptr<duckdb::ResultFormatLocalState> InitLocal(duckdb::ResultFormatGlobalState& gstate) override;
  void AppendToUnit(duckdb::ResultFormatGlobalState& gstate, duckdb::ResultFormatLocalState& lstate,
                    duckdb::DataChunk& chunk) override;
  bool IsUnitFinished(duckdb::ResultFormatLocalState& lstate) override;
  duckdb::unique_ptr<duckdb::ResultUnit> FinishUnit(duckdb::ResultFormatGlobalState& gstate,
                                                    duckdb::ResultFormatLocalState& lstate) override;

  // The array a unit carries, owned by the caller from here on; null for no unit.
  static duckdb::unique_ptr<T> UnpackUnit(duckdb::unique_ptr<duckdb::ResultUnit> unit);

 private:
  std::uint64_t batch_size_;
};

}  // namespace quorvel::query_engine
