/*
 * Registers a state object on the connection's client context, whose query-begin callback repeats
 * the interrupt once the latch's flag is set.
 */
#include "query_engine/interrupt_latch.hpp"

#include <atomic>
#include <format>

#include <duckdb.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/main/client_context_state.hpp>

namespace quorvel::query_engine {

struct InterruptLatch::State final : duckdb::ClientContextState {
  std::atomic<bool> set{false};
  void QueryBegin(duckdb::ClientContext& context) override {
    if (set.load()) context.Interrupt();
  }
};

namespace {

std::string state_key(const void* latch) { return std::format("quorvel_interrupt_latch_{}", latch); }

}  // namespace

InterruptLatch::InterruptLatch(duckdb::Connection& connection)
    : client_(*connection.context), state_(std::make_shared<State>()) {
  client_.registered_state->Insert(
      state_key(this), duckdb::shared_ptr<duckdb::ClientContextState>(std::static_pointer_cast<duckdb::ClientContextState>(state_)));
}

InterruptLatch::~InterruptLatch() { client_.registered_state->Remove(state_key(this)); }

void InterruptLatch::interrupt() const noexcept {
  // The flag goes first: a query that begins between the two calls then sees it in QueryBegin.
  // With the order reversed, that query could clear the interrupt and still read false.
  state_->set.store(true);
  client_.Interrupt();
}

}  // namespace quorvel::query_engine
