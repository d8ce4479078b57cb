// Preloaded into a test child. Once the file QV_THREAD_SHIM_FILE names exists, pthread_create fails
// with EAGAIN, as a process at its thread or memory limit sees it: "N" lets N more creations
// succeed and fails every one after them; "only N" fails just the one after those N. Creations
// since the file appeared are counted either way (qv_shim_created(), for ctypes).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static long created_since_armed;

long qv_shim_created(void) { return __atomic_load_n(&created_since_armed, __ATOMIC_SEQ_CST); }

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
    int only = fscanf(file, "only %ld", &allowed) == 1;
    if (!only) {
        rewind(file);
        if (fscanf(file, "%ld", &allowed) != 1) allowed = 0;
    }
    fclose(file);
    const long index = __atomic_fetch_add(&created_since_armed, 1, __ATOMIC_SEQ_CST);
    if (only ? index == allowed : index >= allowed) return EAGAIN;
    return real(thread, attr, start, arg);
}
