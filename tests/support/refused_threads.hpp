#pragma once
// Thread creations refused on demand, as a process at its thread or memory limit sees them
// (pthread_create fails with EAGAIN). A test binary linked with qv_test_refused_threads defines
// pthread_create itself, so every thread started in it (std::thread, Asio's, the C++ runtime's)
// asks here first. Not for sanitizer builds, whose runtime intercepts pthread_create too.
namespace quorvel::testing {

// While alive: after `allowed` more creations succeed, the next one fails, and with `only` false
// every one after it too.
class RefusedThreads {
 public:
  explicit RefusedThreads(long allowed = 0, bool only = false);
  ~RefusedThreads();
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;

  // Creations asked for since this began, refused or not.
  long asked() const;
};

}  // namespace quorvel::testing
