// Preloaded into a test child: once the file QV_THREAD_SHIM_FILE names exists, pthread_create fails
// with EAGAIN, as a process at its thread or memory limit sees it, after as many more successful
// creations as the file's number says (none when it holds none).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static long created_since_armed;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static create_fn real;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const char* path = getenv("QV_THREAD_SHIM_FILE");
    FILE* file = path ? fopen(path, "r") : NULL;
    if (!file) {
        __atomic_store_n(&created_since_armed, 0, __ATOMIC_SEQ_CST);
        return real(thread, attr, start, arg);
    }
    long allowed = 0;
    if (fscanf(file, "%ld", &allowed) != 1) allowed = 0;
    fclose(file);
    if (__atomic_fetch_add(&created_since_armed, 1, __ATOMIC_SEQ_CST) >= allowed) return EAGAIN;
    return real(thread, attr, start, arg);
}
