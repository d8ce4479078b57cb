#include "orchestrator/query_handoff/engine_stream.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <format>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <arrow/c/bridge.h>
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <duckdb.hpp>
#include <duckdb/common/arrow/arrow_converter.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/main/query_result_stream.hpp>
#include <duckdb/parser/statement/select_statement.hpp>

#include "orchestrator/runtime.hpp"
#include "query_engine/arrow_results.hpp"
#include "query_engine/context.hpp"
#include "query_engine/execution/planning_exec.hpp"
#include "query_engine/interrupt_latch.hpp"

namespace quorvel::orchestrator {

void SourceUsageLog::append(std::vector<report::ProviderReadStats> stats) {
  std::lock_guard lock(mutex_);
  for (auto& s : stats) stats_.push_back(std::move(s));
}

std::vector<report::ProviderReadStats> SourceUsageLog::copy() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::expected<std::shared_ptr<arrow::RecordBatch>, std::string> conform_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::shared_ptr<const arrow::Schema>& schema) {
  if (batch->num_columns() != schema->num_fields()) {
    return std::unexpected(std::format("the engine produced {} columns where the output schema has {}",
                                       batch->num_columns(), schema->num_fields()));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(batch->num_columns()));
  for (int i = 0; i < batch->num_columns(); ++i) {
    const auto& field = *schema->field(i);
    auto column = batch->column(i);
    if (!column->type()->Equals(*field.type())) {
      // Safe cast: a value the output type cannot hold is an error, never a null or a truncation.
      auto cast = arrow::compute::Cast(*column, field.type(), arrow::compute::CastOptions::Safe());
      if (!cast.ok()) {
        return std::unexpected(std::format("column `{}` cannot be carried as {}: {}", field.name(),
                                           field.type()->ToString(), cast.status().message()));
      }
      column = std::move(*cast);
    }
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(std::const_pointer_cast<arrow::Schema>(schema), batch->num_rows(), std::move(columns));
}

namespace {

// What the engine thread hands over: the start of execution, a batch, the end, or an error.
struct StreamItem {
  enum class Kind { Started, Batch, End, Error, Closed } kind = Kind::End;
  std::shared_ptr<arrow::RecordBatch> batch;
  std::optional<CoreError> error;
};

// A bounded hand-over between the engine thread (blocks while full) and one awaiting consumer.
class BatchChannel {
 public:
  // False once the consumer has gone.
  bool push(StreamItem item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < kCapacity; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (waiter_) std::exchange(waiter_, nullptr)();
    return true;
  }

  asio::awaitable<StreamItem> pop() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          auto resume = [h = std::move(handler)]() mutable {
            auto executor = asio::get_associated_executor(h);
            asio::post(executor, std::move(h));
          };
          if (!items_.empty() || closed_) {
            lock.unlock();
            resume();
          } else {
            waiter_ = std::move(resume);
          }
        },
        asio::use_awaitable);
    std::lock_guard lock(mutex_);
    if (items_.empty()) co_return StreamItem{StreamItem::Kind::Closed, nullptr, std::nullopt};  // closed while waiting
    auto item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_all();
    co_return item;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The consumer asks for rows: until then the engine thread reads none. False once closed.
  void demand() {
    std::lock_guard lock(mutex_);
    demanded_ = true;
    not_full_.notify_all();
  }
  bool wait_for_demand() {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || demanded_; });
    return !closed_;
  }

  // Releases the producer; `resume` also ends a waiting pop (with a Closed item), which only a
  // consumer that still exists may ask for.
  void close(bool resume) {
    std::move_only_function<void()> waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiter = std::exchange(waiter_, nullptr);
      not_full_.notify_all();
    }
    if (resume && waiter) waiter();
  }

 private:
  static constexpr std::size_t kCapacity = 2;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::deque<StreamItem> items_;
  std::move_only_function<void()> waiter_;
  bool closed_ = false;
  bool demanded_ = false;
};

std::string engine_text(const std::exception& e) { return duckdb::ErrorData(e).Message(); }

// An engine error as `make` words it; a failure of the engine's memory or spill space in this
// system's words, with the engine's own as its cause.
CoreError engine_error(const std::function<CoreError(std::string)>& make, const duckdb::ErrorData& error,
                       const query_engine::EngineContext& context) {
  auto failure = context.resource_failure(error);
  if (!failure) return make(error.Message());
  return make(std::move(failure->message)).with_attached_cause(report::ErrorSource(std::move(failure->engine)));
}

std::expected<std::shared_ptr<arrow::Schema>, std::string> result_schema(duckdb::ResultStreamBase& stream) {
  duckdb::vector<std::string> names;
  for (const auto& name : stream.GetNames()) names.push_back(name.GetIdentifierName());
  ArrowSchema exported{};
  try {
    duckdb::ArrowConverter::ToArrowSchema(&exported, stream.GetTypes(), names, stream.GetClientProperties());
  } catch (const std::exception& e) {
    return std::unexpected(engine_text(e));
  }
  auto imported = arrow::ImportSchema(&exported);
  if (!imported.ok()) return std::unexpected(imported.status().ToString());
  return std::move(*imported);
}

// What a stream shares with its engine thread, which holds it until it ends: a stream dropped on a
// runtime worker does not wait for the thread there (the call's block_on joins it, off the workers).
struct EngineRun {
  std::shared_ptr<query_engine::EngineContext> context;
  EngineQuery query;
  EngineStreamErrors errors;
  SourceUsageLogHandle usage;
  BatchChannel channel;

  std::mutex mutex;
  const query_engine::InterruptLatch* latch = nullptr;  // while the thread's connection lives
  bool owned = true;                                    // false once the stream is dropped
  bool stopped = false;                                 // interrupt() was called: the latch gets it once published

  // Interrupts the query, also one the thread has yet to submit.
  void interrupt() {
    std::lock_guard lock(mutex);
    stopped = true;
    if (latch) latch->interrupt();
  }

  // As interrupt(), and the thread stops at its next hand-over without recording anything.
  void abandon() {
    {
      std::lock_guard lock(mutex);
      owned = false;
    }
    interrupt();
    channel.close(false);
  }
};

// The engine thread: submits the query, then fetches batches into the channel while the consumer
// pulls. Everything that blocks on DuckDB happens here, never on a runtime worker.
void run_engine_query(const std::shared_ptr<EngineRun>& run) {
  auto connection = run->context->connect();
  const query_engine::InterruptLatch latch(*connection);
  {
    std::lock_guard lock(run->mutex);
    if (!run->owned) return;
    run->latch = &latch;
    if (run->stopped) latch.interrupt();
  }
  // The latch is the connection's: nothing interrupts it once the thread is done with it.
  struct Unpublish {
    EngineRun& run;
    ~Unpublish() {
      std::lock_guard lock(run.mutex);
      run.latch = nullptr;
    }
  } unpublish{*run};
  auto scans = duckdb::make_shared_ptr<query_engine::QueryScanMetrics>();
  connection->context->registered_state->Insert(query_engine::QueryScanMetrics::kKey, scans);
  const auto& query = run->query;
  const auto& errors = run->errors;
  bool recorded = false;
  auto record_usage = [&] {
    if (recorded || !run->usage) return;
    recorded = true;
    // A stream already dropped records nothing: its run may have reported its sources by now.
    std::lock_guard lock(run->mutex);
    if (!run->owned) return;
    if (auto stats = scans->registry.snapshot(); !stats.empty()) run->usage->append(std::move(stats));
  };
  auto fail = [&](CoreError error) {
    record_usage();
    run->channel.push({StreamItem::Kind::Error, nullptr, std::move(error)});
  };

  std::unique_ptr<duckdb::QueryResultStream<query_engine::PooledArrowFormat>> stream;
  std::shared_ptr<arrow::Schema> carried;
  try {
    auto format = duckdb::make_shared_ptr<query_engine::PooledArrowFormat>(run->context->output_batch_size());
    // A planned statement runs as planning accepted it; its text is never cut out again.
    auto result = query.statement
                      ? connection->Submit(query.statement->Copy(), duckdb::shared_ptr<duckdb::ResultFormat>(std::move(format)))
                      : connection->Submit(query.sql, duckdb::shared_ptr<duckdb::ResultFormat>(std::move(format)));
    if (result->HasError()) {
      const bool missing = result->GetErrorType() == duckdb::ExceptionType::CATALOG;
      return fail(engine_error(missing ? errors.table_lookup : errors.planning, result->GetErrorObject(), *run->context));
    }
    stream = std::make_unique<duckdb::QueryResultStream<query_engine::PooledArrowFormat>>(std::move(result));
    auto schema = result_schema(*stream);
    if (!schema) return fail(errors.execution(std::move(schema.error())));
    carried = std::move(*schema);
    if (query.exact_schema && query.schema && !carried->Equals(*query.schema, /*check_metadata=*/true)) {
      return fail(errors.planning(std::string(kReplannedSchemaMismatch)));
    }
  } catch (const std::exception& e) {
    return fail(engine_error(errors.execution, duckdb::ErrorData(e), *run->context));
  }
  if (!run->channel.push({StreamItem::Kind::Started, nullptr, std::nullopt})) return;
  if (!run->channel.wait_for_demand()) return;

  while (!run->channel.closed()) {
    duckdb::unique_ptr<duckdb::ArrowArrayWrapper> array;
    try {
      array = stream->Fetch();
    } catch (const std::exception& e) {
      return fail(engine_error(errors.execution, duckdb::ErrorData(e), *run->context));
    }
    if (!array) {
      if (stream->HasError()) return fail(engine_error(errors.execution, stream->GetErrorObject(), *run->context));
      record_usage();
      run->channel.push({StreamItem::Kind::End, nullptr, std::nullopt});
      return;
    }
    ArrowArray moved;
    array->MoveTo(moved);
    auto batch = arrow::ImportRecordBatch(&moved, carried);
    if (!batch.ok()) return fail(errors.execution(batch.status().ToString()));
    std::shared_ptr<arrow::RecordBatch> out = std::move(*batch);
    if (query.schema) {
      auto conformed = conform_batch(out, query.schema);
      if (!conformed) return fail(errors.execution(std::move(conformed.error())));
      out = std::move(*conformed);
    }
    if (out->num_rows() == 0) continue;
    if (!run->channel.push({StreamItem::Kind::Batch, std::move(out), std::nullopt})) return;
  }
}

class EngineBatchStream final : public sql_server::RecordBatchStream {
 public:
  // Throws std::system_error when the engine thread cannot be started.
  // `call`: the blocking call the stream is opened in, which waits for its thread (none: the runtime).
  EngineBatchStream(std::shared_ptr<query_engine::EngineContext> context, EngineQuery query, EngineStreamErrors errors,
                    SourceUsageLogHandle usage, std::shared_ptr<CallThreads> call)
      : run_(std::make_shared<EngineRun>(std::move(context), std::move(query), std::move(errors), std::move(usage))),
        call_(std::move(call)),
        thread_([run = run_] { run_engine_query(run); }) {}

  // The query is interrupted and every hand-over fails, so the thread ends at the engine's next
  // look at its interrupt. A runtime thread does not wait for that (the scan it interrupts may need
  // the worker): the thread goes to the blocking call that waits for this work.
  ~EngineBatchStream() override {
    run_->abandon();
    if (auto* runtime = AsyncRuntime::current()) {
      if (call_) {
        call_->hand_over(std::move(thread_));
      } else {
        runtime->join_later(std::move(thread_));
      }
    } else {
      thread_.join();
    }
  }

  // The producer stops at its next look at the channel (a push it waits in returns at once), DuckDB
  // stops its query, and a waiting or later next() ends with an error.
  void cancel() override {
    cancelled_.store(true);
    run_->interrupt();
    run_->channel.close(true);
  }

  // The first item: execution started, or the setup error.
  asio::awaitable<std::expected<void, CoreError>> started() {
    auto item = co_await run_->channel.pop();
    if (item.kind == StreamItem::Kind::Error) co_return std::unexpected(std::move(*item.error));
    if (item.kind == StreamItem::Kind::Closed) co_return std::unexpected(run_->errors.execution(std::string(kStreamCancelled)));
    co_return std::expected<void, CoreError>{};
  }

  asio::awaitable<std::expected<std::shared_ptr<arrow::RecordBatch>, CoreError>> next() override {
    if (failed_) co_return std::unexpected(*failed_);
    if (finished_) co_return nullptr;
    if (cancelled_.load()) {
      failed_ = run_->errors.execution(std::string(kStreamCancelled));
      co_return std::unexpected(*failed_);
    }
    run_->channel.demand();
    auto item = co_await run_->channel.pop();
    switch (item.kind) {
      case StreamItem::Kind::Batch:
        co_return std::move(item.batch);
      case StreamItem::Kind::Closed:
        failed_ = run_->errors.execution(std::string(kStreamCancelled));
        co_return std::unexpected(*failed_);
      case StreamItem::Kind::Error:
        // The engine thread has stopped: every later pull gets the same error.
        failed_ = item.error;
        co_return std::unexpected(std::move(*item.error));
      default:
        finished_ = true;
        co_return nullptr;
    }
  }

 private:
  std::shared_ptr<EngineRun> run_;
  std::shared_ptr<CallThreads> call_;
  std::thread thread_;
  std::atomic<bool> cancelled_{false};
  bool finished_ = false;
  std::optional<CoreError> failed_;
};

}  // namespace

asio::awaitable<std::expected<sql_server::RecordBatchStreamPtr, CoreError>> open_engine_stream(
    std::shared_ptr<query_engine::EngineContext> context, EngineQuery query, EngineStreamErrors errors,
    SourceUsageLogHandle usage, std::optional<support::CancellationToken> cancellation) {
  std::unique_ptr<EngineBatchStream> stream;
  auto call = CallThreads::of(co_await asio::this_coro::executor);
  try {
    stream = std::make_unique<EngineBatchStream>(std::move(context), std::move(query), errors, std::move(usage),
                                                 std::move(call));
  } catch (const std::system_error& e) {
    co_return std::unexpected(errors.execution(std::format("cannot start the query's thread: {}", e.what())));
  }
  // Unhooked before the stream can go: a callback that runs has ended by then.
  support::CancellationToken::Registration hook;
  if (cancellation) hook = cancellation->on_cancel([s = stream.get()] { s->cancel(); });
  auto started = co_await stream->started();
  hook.reset();
  if (cancellation && cancellation->cancelled()) {
    // The stream, cancelled, goes on for the write to fail as a cancelled write does; the engine
    // thread ends at its next look at the interrupt (DuckDB binds and plans without looking), and
    // the call waits for it once the stream is dropped.
    co_return sql_server::RecordBatchStreamPtr(std::move(stream));
  }
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return sql_server::RecordBatchStreamPtr(std::move(stream));
}

}  // namespace quorvel::orchestrator
