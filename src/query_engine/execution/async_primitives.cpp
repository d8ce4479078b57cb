/*
 * Keeps a count of permits and a queue of waiting coroutines behind one mutex. A permit gives
 * itself back through release(), which serves the queue before the count; cancel() and close()
 * take waiters out and complete them with false. Completions are posted only after the lock is
 * dropped, so a resumed waiter can call in again without blocking on it.
 */
#include "query_engine/execution/async_primitives.hpp"

namespace quorvel::query_engine {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void SemaphorePermit::reset() {
  // The owner is moved out first, so a second reset() releases nothing.
  if (auto owner = std::move(owner_)) owner->release();
}

SemaphorePermit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  // Free permits are refused while others wait, so a newcomer cannot overtake the queue.
  if (closed_ || available_ == 0 || !waiters_.empty()) return {};
  --available_;
  return SemaphorePermit(shared_from_this());
}

void AsyncSemaphore::release() {
  std::optional<Completion<bool>> wake;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() && !closed_) {
      // The permit passes straight to the first waiter.
      wake = std::move(waiters_.front().handler);
      waiters_.pop_front();
    } else {
      ++available_;
    }
  }
  if (wake) detail::post_completion(std::move(*wake), true);
}

void AsyncSemaphore::cancel(const StopState* stop) {
  std::vector<Completion<bool>> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->stop.get() == stop) {
        cancelled.push_back(std::move(it->handler));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& h : cancelled) detail::post_completion(std::move(h), false);
}

void AsyncSemaphore::close() {
  std::deque<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) detail::post_completion(std::move(w.handler), false);
}

std::uint64_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace quorvel::query_engine
