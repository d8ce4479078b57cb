#pragma once
// One cancellation request shared by everything a call waits on. `cancel()` may come from any
// thread (a signal check of the caller); each wait that observes the token ends soon after with its
// own "cancelled" error, and work that must still run (cleanup) simply does not observe it.
//
//   CancellationToken token;                                   // copies share one state
//   auto hook = token.on_cancel([&] { post(ex, [&] { socket.cancel(); }); });
//   ... token.cancel();                                        // from another thread
//
// A second, harder stop (`abort()`, a second Ctrl-C) also ends what outlives a cancel: cleanup
// observes `abort_token()`, which only abort() cancels.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::support {

class CancellationToken {
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // held while callbacks run, so an unhooked callback is never running
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::shared_ptr<State> abort;  // the abort token's state; none in an abort token itself
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

 public:
  // While alive, its callback is called once on cancellation; destroying it unhooks the callback
  // (waiting for it when it is running on another thread).
  class Registration {
   public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
      }
      return *this;
    }
    ~Registration() { reset(); }
    void reset() {
      if (auto state = std::exchange(state_, nullptr)) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(id_);
      }
    }

   private:
    friend class CancellationToken;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken() : state_(std::make_shared<State>()) { state_->abort = std::make_shared<State>(); }

  // Idempotent; runs every registered callback once, on this thread.
  void cancel() const {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    for (auto& [id, callback] : state_->callbacks) callback();
    state_->callbacks.clear();
  }

  [[nodiscard]] bool cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

  // Cancels this token, then its abort token.
  void abort() const {
    cancel();
    abort_token().cancel();
  }
  // What waits that must outlive a cancel observe (an abort token is its own).
  [[nodiscard]] CancellationToken abort_token() const {
    return state_->abort ? CancellationToken(state_->abort) : *this;
  }
  [[nodiscard]] bool aborted() const noexcept {
    const auto& state = state_->abort ? *state_->abort : *state_;
    return state.cancelled.load(std::memory_order_acquire);
  }

  // Calls `callback` once on cancellation; at once, on this thread, when the token is cancelled
  // already. The callback must be short and must not touch this token.
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled.load()) {
      lock.unlock();
      callback();
      return {};
    }
    Registration r;
    r.state_ = state_;
    r.id_ = state_->next_id++;
    state_->callbacks.emplace(r.id_, std::move(callback));
    return r;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::support
