#pragma once
// Query results as Arrow arrays of a fixed number of rows, built in buffers sized for that many.
//
// DuckDB's own Arrow format starts each array's buffers small and doubles them with realloc as
// rows arrive, so a large array's columns are copied again and again into fresh pages, which the
// C allocator hands back once the array is freed. Here each producer's buffers are reserved for the
// whole array when it begins, so rows are written once (text data still grows as it comes).
#include <cstdint>

#include <duckdb/common/arrow/arrow_format.hpp>
#include <duckdb/common/arrow/arrow_wrapper.hpp>
#include <duckdb/main/retained_result_collection.hpp>

namespace quorvel::query_engine {

class PresizedArrowFormat final : public duckdb::ResultFormatBase<PresizedArrowFormat> {
 public:
  using T = duckdb::ArrowArrayWrapper;
  using GlobalState = duckdb::ArrowFormatGlobalState;
  static constexpr const char* NAME = "quorvel_arrow";

  // Buffers are reserved for at most this many rows up front; larger arrays grow from there.
  static constexpr std::uint64_t kMaxReservedRows = 1u << 18;

  explicit PresizedArrowFormat(std::uint64_t batch_size);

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
