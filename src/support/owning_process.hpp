#pragma once
// What a process made stays its own: after fork() a child holds copies of the parent's objects but
// none of its threads, so their ends must not wait for those threads there.
#include <unistd.h>

#include <memory>

namespace quorvel::support {

class OwningProcess {
 public:
  pid_t pid() const noexcept { return pid_; }
  bool is_current() const noexcept { return pid_ == ::getpid(); }

 private:
  pid_t pid_ = ::getpid();
};

// Shares `object`, deleted when the last share goes in the process that made it; in a forked child
// it is left as it is: its end would join threads only the parent has, and even its condition
// variables' ends wait for waiters that are the parent's.
template <class T>
std::shared_ptr<T> shared_in_this_process(T* object) {
  return std::shared_ptr<T>(object, [owner = OwningProcess{}](T* made) {
    if (owner.is_current()) delete made;
  });
}

}  // namespace quorvel::support
