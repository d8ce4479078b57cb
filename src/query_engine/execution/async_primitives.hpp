#pragma once
// Small asynchronous primitives Asio lacks: a stop flag shared by one partition's work, a FIFO
// counting semaphore whose waits a stop flag can cancel, and a bounded channel whose producer
// side is asynchronous (or blocking) and whose consumer side blocks (engine threads pull from it).
// Completions are posted to the waiter's associated executor, never run under a lock.
#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::query_engine {

struct StopState {
  std::atomic<bool> stopped{false};
  bool is_stopped() const noexcept { return stopped.load(std::memory_order_acquire); }
};

// A completion that, when called, posts the handler with its arguments to the handler's own
// executor (never running it inline, under whatever lock the caller holds).
template <class... Args>
using Completion = std::move_only_function<void(Args...)>;

namespace detail {
template <class... Args, class Handler>
Completion<Args...> make_completion(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  return [h = std::move(handler), ex](Args... args) mutable {
    asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  };
}
template <class... Args>
void post_completion(Completion<Args...> completion, Args... args) {
  completion(std::move(args)...);
}
}  // namespace detail

class AsyncSemaphore;

// One permit; returns to its semaphore when dropped.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept : owner_(std::move(other.owner_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { reset(); }
  void reset();
  explicit operator bool() const noexcept { return owner_ != nullptr; }

 private:
  std::shared_ptr<AsyncSemaphore> owner_;
};

// Waiters are served first in, first out. A wait completes with true (a permit was taken for the
// waiter) or false (the semaphore closed, or the waiter's stop flag was raised and cancelled).
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;
  explicit AsyncSemaphore(std::uint64_t permits) : available_(permits) {}

  template <class Token>
  auto async_acquire(std::shared_ptr<StopState> stop, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler, std::shared_ptr<StopState> s) {
          Completion<bool> h = detail::make_completion<bool>(std::move(handler));
          bool granted = false;
          {
            std::lock_guard lock(mutex_);
            if (closed_ || (s && s->is_stopped())) {
              granted = false;
            } else if (available_ > 0 && waiters_.empty()) {
              --available_;
              granted = true;
            } else {
              waiters_.push_back(Waiter{std::move(s), std::move(h)});
              return;
            }
          }
          detail::post_completion(std::move(h), granted);
        },
        token, std::move(stop));
  }

  // Takes a permit without waiting; empty when none is free.
  SemaphorePermit try_acquire();
  // Wraps a permit granted by async_acquire.
  SemaphorePermit adopt() { return SemaphorePermit(shared_from_this()); }
  void release();
  // Completes the waits registered under `stop` with false. Raise the flag first.
  void cancel(const StopState* stop);
  void close();
  std::uint64_t available() const;

 private:
  struct Waiter {
    std::shared_ptr<StopState> stop;
    Completion<bool> handler;
  };
  mutable std::mutex mutex_;
  std::uint64_t available_;
  bool closed_ = false;
  std::deque<Waiter> waiters_;
};

// Items flow from one producer to one consumer. The consumer may close early: queued items are
// dropped and every send fails from then on. The producer ends the stream with finish().
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Producer: waits for room; completes with false when the consumer is gone.
  template <class Token>
  auto async_send(T item, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler, T value) {
          Completion<bool> h = detail::make_completion<bool>(std::move(handler));
          bool sent = false;
          {
            std::lock_guard lock(mutex_);
            if (closed_) {
              sent = false;
            } else if (queue_.size() < capacity_) {
              queue_.push_back(std::move(value));
              sent = true;
              ready_.notify_one();
            } else {
              senders_.push_back(Sender{std::move(value), std::move(h)});
              return;
            }
          }
          detail::post_completion(std::move(h), sent);
        },
        token, std::move(item));
  }

  // Producer, from a thread that may block: false when the consumer is gone.
  bool send_blocking(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Producer: no more items.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ready_.notify_all();
  }

  // Consumer: the next item, or none once the producer finished and everything was taken.
  std::optional<T> receive() {
    std::optional<Completion<bool>> wake;
    std::optional<T> out;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || finished_ || closed_; });
      if (queue_.empty()) return std::nullopt;
      out = std::move(queue_.front());
      queue_.pop_front();
      if (!senders_.empty()) {
        queue_.push_back(std::move(senders_.front().item));
        wake = std::move(senders_.front().handler);
        senders_.pop_front();
      }
      room_.notify_one();
    }
    if (wake) detail::post_completion(std::move(*wake), true);
    return out;
  }

  // Consumer gone: drops what is queued and fails every pending and later send.
  void close() {
    std::vector<Completion<bool>> failed;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
      for (auto& s : senders_) failed.push_back(std::move(s.handler));
      senders_.clear();
      room_.notify_all();
      ready_.notify_all();
    }
    for (auto& h : failed) detail::post_completion(std::move(h), false);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  struct Sender {
    T item;
    Completion<bool> handler;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> queue_;
  std::deque<Sender> senders_;
  bool finished_ = false;
  bool closed_ = false;
};

// Counts the tasks a scan started, so the scan can wait until none is left.
class TaskTracker {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<TaskTracker> t) : tracker_(std::move(t)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() {
      if (tracker_) tracker_->leave();
    }

   private:
    std::shared_ptr<TaskTracker> tracker_;
  };
  static Guard enter(const std::shared_ptr<TaskTracker>& t) {
    {
      std::lock_guard lock(t->mutex_);
      ++t->live_;
    }
    return Guard(t);
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--live_ == 0) idle_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t live_ = 0;
};

}  // namespace quorvel::query_engine
