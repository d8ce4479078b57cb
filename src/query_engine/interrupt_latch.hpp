#pragma once
// Interrupting a connection's query from another thread. DuckDB clears a connection's interrupt
// when it begins a query, so one that arrives just before is lost and the query runs to its end
// (a cancelled call then waits for it). While a latch lives, every query its connection begins
// after interrupt() is interrupted as well.
#include <memory>

namespace duckdb {
class ClientContext;
class Connection;
}  // namespace duckdb

namespace quorvel::query_engine {

// Lives within its connection.
class InterruptLatch {
 public:
  explicit InterruptLatch(duckdb::Connection& connection);
  ~InterruptLatch();
  InterruptLatch(const InterruptLatch&) = delete;
  InterruptLatch& operator=(const InterruptLatch&) = delete;

  // Safe from any thread while the latch lives.
  void interrupt() const noexcept;

 private:
  struct State;
  duckdb::ClientContext& client_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::query_engine
