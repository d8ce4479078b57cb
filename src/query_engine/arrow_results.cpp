/*
 * Turns DuckDB's chunks into Arrow arrays of `batch_size_` rows. The query has one `ResultsState`
 * with the schema, and each producer its own `ProducerState`, so appending shares no mutable rows.
 * `AppendToUnit` cuts chunks at batch borders and queues full arrays; `FinishUnit` hands those out
 * oldest first, then whatever rows remain. `UnpackUnit` takes the array out of its unit.
 */
#include "query_engine/arrow_results.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <duckdb/common/arrow/arrow_appender.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>
#include <duckdb/common/exception.hpp>
#include <duckdb/common/types/data_chunk.hpp>
#include <duckdb/main/result_unit.hpp>

#include "support/block_pool.hpp"
#include "support/data_memory/data_memory_pool.hpp"

namespace quorvel::query_engine {
namespace {

// DuckDB reads exceptions from a format as the query's error.
[[noreturn]] void fail(const arrow::Status& status) {
  // Running out of memory keeps its own exception type, so it can be told from other failures.
  if (status.IsOutOfMemory()) throw duckdb::OutOfMemoryException("query result: " + status.ToString());
  throw duckdb::InvalidInputException("query result: " + status.ToString());
}

// Unwraps an Arrow result or throws. `ValueUnsafe` skips a second check, which is fine only after
// the test of `ok()`.
template <class V>
V value_or_fail(arrow::Result<V> result) {
  if (!result.ok()) fail(result.status());
  return std::move(result).ValueUnsafe();
}

// What DuckDB's format knows of the query, with the Arrow schema of its arrays. While the query's
// results are made, the data pool keeps the blocks they free for the next ones.
struct ResultsState final : duckdb::ArrowFormatGlobalState {
  // The schema goes through the C interface once per query. `ImportSchema` takes over `exported`,
  // so nothing is left to release here.
  explicit ResultsState(const duckdb::ResultFormatContext& context) : ArrowFormatGlobalState(context) {
    duckdb::vector<std::string> names;
    for (const auto& name : context.names) names.push_back(name.GetIdentifierName());
    auto properties = context.client_properties;
    ArrowSchema exported{};
    duckdb::ArrowConverter::ToArrowSchema(&exported, context.types, names, properties);
    schema = value_or_fail(arrow::ImportSchema(&exported));
  }
  std::shared_ptr<arrow::Schema> schema;
  support::DataMemoryUse memory_use;
};

// Carries one exported array through DuckDB as a unit, with its row and byte counts.
class ArrowUnit final : public duckdb::ResultUnit {
 public:
  ArrowUnit(duckdb::idx_t rows, duckdb::idx_t bytes, ArrowArray array) : ResultUnit(rows, bytes) {
    // Copies the struct, not the data. From here on the wrapper owns the array, and the caller's
    // copy must not be released.
    payload->arrow_array = array;
  }
  duckdb::unique_ptr<duckdb::ArrowArrayWrapper> payload = duckdb::make_uniq<duckdb::ArrowArrayWrapper>();
};

// One producer's chunks of the array under construction and the full arrays not yet taken.
struct ProducerState final : duckdb::ResultFormatLocalState {
  // `rows` is the sum of the rows in `chunks`, and stays below the batch size between appends.
  // `finished` is a queue because one chunk can complete several arrays.
  std::vector<std::shared_ptr<arrow::RecordBatch>> chunks;
  duckdb::idx_t rows = 0;
  std::deque<duckdb::unique_ptr<duckdb::ResultUnit>> finished;
};

// Adds up the sizes of an array's buffers, its children and its dictionary. A missing buffer, such
// as the validity bitmap of a column without nulls, counts as zero.
std::int64_t buffer_bytes(const arrow::ArrayData& data) {
  std::int64_t bytes = 0;
  for (const auto& buffer : data.buffers) bytes += buffer ? buffer->size() : 0;
  for (const auto& child : data.child_data) bytes += buffer_bytes(*child);
  if (data.dictionary) bytes += buffer_bytes(*data.dictionary);
  return bytes;
}

// The producer's chunks joined, column by column, into one array in the data pool.
duckdb::unique_ptr<duckdb::ResultUnit> finish(const ResultsState& gstate, ProducerState& state) {
  // Emptied first, so the producer starts its next batch from zero. There must be at least one
  // chunk, since `Concatenate` refuses an empty list; callers ensure this by finishing only when
  // `rows` is above zero.
  const auto chunks = std::exchange(state.chunks, {});
  const auto rows = std::exchange(state.rows, 0);
  std::vector<std::shared_ptr<arrow::Array>> columns;
  std::int64_t bytes = 0;
  // Reused for each column, as every column has one part per chunk.
  arrow::ArrayVector parts(chunks.size());
  for (int c = 0; c < gstate.schema->num_fields(); ++c) {
    for (std::size_t k = 0; k < chunks.size(); ++k) parts[k] = chunks[k]->column(c);
    columns.push_back(value_or_fail(arrow::Concatenate(parts, support::data_memory_pool())));
    bytes += buffer_bytes(*columns.back()->data());
  }
  const auto batch = arrow::RecordBatch::Make(gstate.schema, static_cast<std::int64_t>(rows), std::move(columns));
  ArrowArray array{};
  // The exported array keeps the buffers alive after `batch` goes out of scope.
  if (auto exported = arrow::ExportRecordBatch(*batch, &array); !exported.ok()) fail(exported);
  return duckdb::make_uniq<ArrowUnit>(rows, static_cast<duckdb::idx_t>(bytes), array);
}

}  // namespace

// At least 1, because a size of 0 would make `take` 0 in `AppendToUnit` and its loop would never
// end.
PooledArrowFormat::PooledArrowFormat(std::uint64_t batch_size) : batch_size_(std::max<std::uint64_t>(batch_size, 1)) {}

const char* PooledArrowFormat::Name() const { return NAME; }

duckdb::unique_ptr<duckdb::ResultFormatGlobalState> PooledArrowFormat::InitGlobal(const duckdb::ResultFormatContext& context) {
  return duckdb::make_uniq<ResultsState>(context);
}

duckdb::unique_ptr<duckdb::ResultFormatLocalState> PooledArrowFormat::InitLocal(duckdb::ResultFormatGlobalState&) {
  return duckdb::make_uniq<ProducerState>();
}

void PooledArrowFormat::AppendToUnit(duckdb::ResultFormatGlobalState& gstate_p, duckdb::ResultFormatLocalState& lstate,
                                     duckdb::DataChunk& chunk) {
  auto& gstate = gstate_p.Cast<ResultsState>();
  auto& state = lstate.Cast<ProducerState>();
  const duckdb::idx_t size = chunk.size();
  for (duckdb::idx_t from = 0; from < size;) {
    // Takes no more than the open batch can hold. With a batch size of 5,000 and chunks of 2,048
    // rows, the third chunk gives 904 rows to the first batch and 1,144 to the next.
    const auto take = std::min<duckdb::idx_t>(size - from, batch_size_ - state.rows);
    duckdb::ArrowAppender appender(gstate.Types(), take, gstate.Properties(), gstate.ExtensionTypes());
    appender.Append(chunk, from, from + take, size);
    ArrowArray array = appender.Finalize();
    // The import takes over `array`, and its buffers live until the chunk is joined.
    state.chunks.push_back(value_or_fail(arrow::ImportRecordBatch(&array, gstate.schema)));
    state.rows += take;
    from += take;
    if (state.rows >= batch_size_) state.finished.push_back(finish(gstate, state));
  }
}

// Reports full arrays only; rows of an open batch do not count.
bool PooledArrowFormat::IsUnitFinished(duckdb::ResultFormatLocalState& lstate) {
  return !lstate.Cast<ProducerState>().finished.empty();
}

duckdb::unique_ptr<duckdb::ResultUnit> PooledArrowFormat::FinishUnit(duckdb::ResultFormatGlobalState& gstate,
                                                                     duckdb::ResultFormatLocalState& lstate) {
  auto& state = lstate.Cast<ProducerState>();
  // Full arrays go first to keep the producer's row order. With a batch size of 1,000, one chunk
  // of 2,048 rows comes out as 1,000, 1,000 and 48.
  if (!state.finished.empty()) {
    auto unit = std::move(state.finished.front());
    state.finished.pop_front();
    return unit;
  }
  // Closes the open batch short, so a call made before the input ends would yield an undersized
  // array. With no rows left the result is null.
  if (state.rows > 0) return finish(gstate.Cast<ResultsState>(), state);
  return nullptr;
}

duckdb::unique_ptr<duckdb::ArrowArrayWrapper> PooledArrowFormat::UnpackUnit(duckdb::unique_ptr<duckdb::ResultUnit> unit) {
  if (!unit) return nullptr;
  return std::move(unit->Cast<ArrowUnit>().payload);
}

}  // namespace quorvel::query_engine
