#pragma once
// Runs independent reads (commit files, checkpoint parts, sidecars, checkpoint slices) on a few
// threads. Results keep their input order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::delta::kernel::detail {

inline size_t worker_count(size_t tasks) {
    size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::min({tasks, hw, size_t{8}});
}

// fn(i) for i in [0, n); the results in order. fn must be safe to call concurrently.
template <class Fn>
auto parallel_map(size_t n, Fn fn) -> std::vector<decltype(fn(size_t{0}))> {
    using T = decltype(fn(size_t{0}));
    std::vector<std::optional<T>> slots(n);
    size_t workers = worker_count(n);
    if (workers <= 1) {
        for (size_t i = 0; i < n; ++i) slots[i].emplace(fn(i));
    } else {
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i = next++; i < n; i = next++) slots[i].emplace(fn(i));
        };
        std::vector<std::jthread> threads;
        threads.reserve(workers - 1);
        for (size_t w = 1; w < workers; ++w) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones running share the rest
            }
        }
        work();
    }
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Starts `fn` on a thread of its own (join it before what it touches goes), or runs it here when no
// thread can be started.
template <class Fn>
std::jthread start_or_run(Fn& fn) {
    try {
        return std::jthread(std::ref(fn));
    } catch (const std::system_error&) {
        fn();
        return {};
    }
}

}  // namespace quorvel::delta::kernel::detail
