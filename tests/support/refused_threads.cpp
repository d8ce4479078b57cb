#include "support/refused_threads.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_only{false};
std::atomic<long> g_allowed{0};
std::atomic<long> g_asked{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_armed.load()) {
    const long index = g_asked.fetch_add(1);
    const long allowed = g_allowed.load();
    if (g_only.load() ? index == allowed : index >= allowed) return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace quorvel::testing {

RefusedThreads::RefusedThreads(long allowed, bool only) {
  g_asked.store(0);
  g_allowed.store(allowed);
  g_only.store(only);
  g_armed.store(true);
}

RefusedThreads::~RefusedThreads() { g_armed.store(false); }

long RefusedThreads::asked() const { return g_asked.load(); }

}  // namespace quorvel::testing
