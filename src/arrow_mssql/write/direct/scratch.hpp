#pragma once
// The allocator of the measurement's per-row table. Each thread keeps the last large table it freed
// and hands it to the next one that fits: glibc returns a freed block of this size to the kernel
// when it lies at the top of the heap, and the next batch then faults every page in again, each
// zeroed by the kernel, which cost about a fifth of the encoding time. One block per thread at
// most, freed when the thread ends.
#include <cstddef>
#include <memory>
#include <new>

namespace quorvel::arrow_mssql::direct {

struct ScratchBlock {
    std::size_t bytes = 0;
    std::unique_ptr<std::byte[]> data;
};

// The thread's kept block.
ScratchBlock& kept_scratch_block();

template <class T>
struct ScratchAllocator {
    using value_type = T;
    static constexpr std::size_t kKeptFrom = 64 * 1024;  // smaller blocks are the heap's business

    ScratchAllocator() = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        ScratchBlock& kept = kept_scratch_block();
        if (bytes >= kKeptFrom && kept.data && kept.bytes >= bytes && kept.bytes / 2 <= bytes) {
            kept.bytes = 0;
            return reinterpret_cast<T*>(kept.data.release());
        }
        return reinterpret_cast<T*>(new std::byte[bytes]);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        std::unique_ptr<std::byte[]> block(reinterpret_cast<std::byte*>(p));
        if (bytes < kKeptFrom) return;
        ScratchBlock& kept = kept_scratch_block();
        if (!kept.data || kept.bytes < bytes) {
            kept.data = std::move(block);
            kept.bytes = bytes;
        }
    }
    template <class U>
    bool operator==(const ScratchAllocator<U>&) const noexcept { return true; }
};

}  // namespace quorvel::arrow_mssql::direct
