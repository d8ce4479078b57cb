#include "query_engine/arrow_results.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include <duckdb/common/arrow/arrow_appender.hpp>
#include <duckdb/common/types/data_chunk.hpp>
#include <duckdb/main/result_unit.hpp>

namespace quorvel::query_engine {
namespace {

class ArrowUnit final : public duckdb::ResultUnit {
 public:
  ArrowUnit(duckdb::idx_t rows, duckdb::idx_t bytes, ArrowArray array) : ResultUnit(rows, bytes) {
    payload->arrow_array = array;
  }
  duckdb::unique_ptr<duckdb::ArrowArrayWrapper> payload = duckdb::make_uniq<duckdb::ArrowArrayWrapper>();
};

// One producer's array under construction and the full ones not yet taken.
struct ProducerState final : duckdb::ResultFormatLocalState {
  std::unique_ptr<duckdb::ArrowAppender> appender;
  std::deque<duckdb::unique_ptr<duckdb::ResultUnit>> finished;
};

duckdb::unique_ptr<duckdb::ResultUnit> finalize(ProducerState& state) {
  auto appender = std::move(state.appender);
  const auto rows = appender->RowCount();
  const auto bytes = appender->ByteSize();  // valid only until Finalize takes the buffers
  return duckdb::make_uniq<ArrowUnit>(rows, bytes, appender->Finalize());
}

}  // namespace

PresizedArrowFormat::PresizedArrowFormat(std::uint64_t batch_size) : batch_size_(std::max<std::uint64_t>(batch_size, 1)) {}

const char* PresizedArrowFormat::Name() const { return NAME; }

duckdb::unique_ptr<duckdb::ResultFormatGlobalState> PresizedArrowFormat::InitGlobal(
    const duckdb::ResultFormatContext& context) {
  return duckdb::make_uniq<duckdb::ArrowFormatGlobalState>(context);
}

duckdb::unique_ptr<duckdb::ResultFormatLocalState> PresizedArrowFormat::InitLocal(duckdb::ResultFormatGlobalState&) {
  return duckdb::make_uniq<ProducerState>();
}

void PresizedArrowFormat::AppendToUnit(duckdb::ResultFormatGlobalState& gstate_p,
                                       duckdb::ResultFormatLocalState& lstate, duckdb::DataChunk& chunk) {
  auto& gstate = gstate_p.Cast<GlobalState>();
  auto& state = lstate.Cast<ProducerState>();
  const duckdb::idx_t size = chunk.size();
  for (duckdb::idx_t from = 0; from < size;) {
    if (!state.appender) {
      // Made when its first rows arrive, so a producer's end leaves no reserved array behind.
      state.appender = std::make_unique<duckdb::ArrowAppender>(
          gstate.Types(), std::min(batch_size_, kMaxReservedRows), gstate.Properties(), gstate.ExtensionTypes());
    }
    const auto take = std::min<duckdb::idx_t>(size - from, batch_size_ - state.appender->RowCount());
    state.appender->Append(chunk, from, from + take, size);
    from += take;
    if (state.appender->RowCount() >= batch_size_) state.finished.push_back(finalize(state));
  }
}

bool PresizedArrowFormat::IsUnitFinished(duckdb::ResultFormatLocalState& lstate) {
  return !lstate.Cast<ProducerState>().finished.empty();
}

duckdb::unique_ptr<duckdb::ResultUnit> PresizedArrowFormat::FinishUnit(duckdb::ResultFormatGlobalState&,
                                                                       duckdb::ResultFormatLocalState& lstate) {
  auto& state = lstate.Cast<ProducerState>();
  if (!state.finished.empty()) {
    auto unit = std::move(state.finished.front());
    state.finished.pop_front();
    return unit;
  }
  if (state.appender && state.appender->RowCount() > 0) return finalize(state);
  return nullptr;
}

duckdb::unique_ptr<duckdb::ArrowArrayWrapper> PresizedArrowFormat::UnpackUnit(duckdb::unique_ptr<duckdb::ResultUnit> unit) {
  if (!unit) return nullptr;
  return std::move(unit->Cast<ArrowUnit>().payload);
}

}  // namespace quorvel::query_engine
